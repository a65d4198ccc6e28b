#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "kube/log/level.h"

namespace kube::log {

// Thins out repeated records as zap's sampler does: within each tick, of the records with
// the same level and message the first `first` pass, after that every `thereafter`-th.
// Counters sit in a fixed number of hashed slots per level, so memory stays bounded
// whatever the messages; two messages sharing a slot share a count, as in zap. Levels
// outside Debug..Fatal (V(2) and beyond) are never sampled.
class Sampler {
 public:
  struct Settings {
    std::chrono::nanoseconds tick = std::chrono::seconds(1);
    std::uint64_t first = 100;
    std::uint64_t thereafter = 100;
  };

  explicit Sampler(Settings settings);
  Sampler() : Sampler(Settings{}) {}

  // Counts the record and tells whether it is to be written. `now` is the record's time.
  bool Admit(Level level, std::string_view message, std::chrono::system_clock::time_point now);

 private:
  static constexpr std::size_t kSlotsPerLevel = 4096;
  static constexpr int kSampledLevels = static_cast<int>(Level::Fatal) - static_cast<int>(Level::Debug) + 1;

  struct Counter {
    std::atomic<std::int64_t> reset_at_ns{0};
    std::atomic<std::uint64_t> count{0};
  };

  std::uint64_t countAndMaybeReset(Counter& counter, std::int64_t now_ns) const;

  Settings settings_;
  std::unique_ptr<std::array<std::array<Counter, kSlotsPerLevel>, kSampledLevels>> counters_;
};

}  // namespace kube::log
