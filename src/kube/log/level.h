#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "kube/core/result.h"

namespace kube::log {

// Severity in zap's numbering. logr's V(n) logs at -n, so V(1) is Debug; values below
// Debug (V(2) and up) are valid too and print as "Level(-n)".
enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// Matches debug/info/warn/error/dpanic/panic/fatal in any letter case; empty means Info.
// Anything else fails with `unrecognized level: "<value>"`.
Result<Level> ParseLevel(std::string_view text);

// "debug" … "fatal", or "Level(n)" for levels without a name.
std::string LevelName(Level level);

// A level shared by every logger built on it and changeable while they run; copies
// share the same value.
class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::Info)
      : value_(std::make_shared<std::atomic<int>>(static_cast<int>(level))) {}

  Level Current() const { return static_cast<Level>(value_->load(std::memory_order_relaxed)); }
  void SetLevel(Level level) { value_->store(static_cast<int>(level), std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(Current()); }

 private:
  std::shared_ptr<std::atomic<int>> value_;
};

}  // namespace kube::log
