#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kube/core/error.h"
#include "kube/core/json.h"
#include "kube/log/encoder.h"
#include "kube/log/level.h"
#include "kube/log/sampler.h"
#include "kube/log/sink.h"
#include "kube/log/value.h"

namespace kube::log {

// How a logger tree writes. Defaults are zap's production settings as controller-runtime
// uses them, minus the sink and level a caller normally picks.
struct Options {
  AtomicLevel level{Level::Info};
  // Null means standard error.
  std::shared_ptr<Sink> sink;
  // As controller-runtime does, sampling is left off when the level at construction lets
  // V(2) or finer through, since those levels lie outside the sampler's range.
  bool sampling = true;
  Sampler::Settings sampler_settings{};
  // Records at this level and above carry a "stacktrace"; nullopt for none.
  std::optional<Level> stacktrace_level = Level::Error;
  // Time of each record; null means the system clock. Also the sampler's clock, so a test
  // can step through ticks without sleeping.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Offset written in "ts"; nullopt means the local time zone, as zap does.
  std::optional<std::chrono::seconds> utc_offset;
};

namespace internal {

struct Core;

template <class K>
concept LogKey = std::convertible_to<const K&, std::string_view>;

inline void AppendKeyValues(std::string&, std::optional<Json>&) {}

template <class K>
void AppendKeyValues(std::string&, std::optional<Json>& odd_key, const K& key) {
  odd_key = RenderLogValue(key);
}

template <class K, class V, class... Rest>
void AppendKeyValues(std::string& members, std::optional<Json>& odd_key, const K& key, const V& value,
                     const Rest&... rest) {
  static_assert(LogKey<K>, "log keys must be strings");
  AppendMember(members, std::string_view(key), DumpJson(RenderLogValue(value)));
  AppendKeyValues(members, odd_key, rest...);
}

}  // namespace internal

// A logr-style structured logger writing zap's JSON lines. Copies are cheap and share the
// level, sampler and sink of the tree they came from; WithName, WithValues and V derive
// new loggers without touching the original. A default-constructed Logger discards all.
//
// Call arguments after the message alternate keys (strings) and values (anything with a
// ToLogValue). An odd trailing key is reported as zapr does: a separate "dpanic" record
// "odd number of arguments passed as key-value pairs for logging" with "ignored key",
// and the record itself is written without it.
class Logger {
 public:
  Logger() = default;

  // Names join with ".": WithName("a").WithName("b") logs as "a.b".
  Logger WithName(std::string_view name) const;

  template <class... KV>
  Logger WithValues(const KV&... key_values) const {
    if (!core_) return *this;
    Logger derived = *this;
    std::optional<Json> odd_key;
    internal::AppendKeyValues(derived.context_, odd_key, key_values...);
    if (odd_key) reportOddKey(std::move(*odd_key));
    return derived;
  }

  // Verbosity adds up, as in logr: V(1) writes at debug, V(2) at "Level(-2)". Negative
  // values count as zero.
  Logger V(int level) const;

  // Whether Info on this logger would pass the level (sampling aside).
  bool Enabled() const;

  template <class... KV>
  void Info(std::string_view message, const KV&... key_values) const {
    Level level = static_cast<Level>(-verbosity_);
    emit(level, message, nullptr, key_values...);
  }

  // Error records ignore verbosity. The error's text goes under "error".
  template <class... KV>
  void Error(const kube::Error& err, std::string_view message, const KV&... key_values) const {
    emit(Level::Error, message, &err, key_values...);
  }
  template <class... KV>
  void Error(const std::optional<kube::Error>& err, std::string_view message, const KV&... key_values) const {
    if (err) return Error(*err, message, key_values...);
    emit(Level::Error, message, nullptr, key_values...);
  }
  // An error record without an error value.
  template <class... KV>
  void Error(std::nullptr_t, std::string_view message, const KV&... key_values) const {
    emit(Level::Error, message, nullptr, key_values...);
  }

 private:
  friend Logger New(Options options);
  using TimePoint = std::chrono::system_clock::time_point;

  explicit Logger(std::shared_ptr<const internal::Core> core) : core_(std::move(core)) {}

  template <class... KV>
  void emit(Level level, std::string_view message, const kube::Error* error, const KV&... key_values) const {
    auto time = admit(level, message);
    if (!time) return;  // nothing is rendered for a record that is not written
    std::string fields;
    std::optional<Json> odd_key;
    internal::AppendKeyValues(fields, odd_key, key_values...);
    if (odd_key) reportOddKey(std::move(*odd_key));
    write(*time, level, message, fields, error);
  }

  // The record's time when the level and the sampler let it through.
  std::optional<TimePoint> admit(Level level, std::string_view message) const;
  void write(TimePoint time, Level level, std::string_view message, const std::string& fields,
             const kube::Error* error) const;
  void reportOddKey(Json key) const;

  std::shared_ptr<const internal::Core> core_;
  std::string name_;
  std::string context_;  // encoded members from WithValues
  int verbosity_ = 0;
};

Logger New(Options options);

// zap's production logger as controller-runtime builds it: JSON lines, RFC 3339 times,
// stack traces from error up, sampling of 100 per second per level and message, then every
// 100th. A null sink means standard error.
Logger NewProduction(AtomicLevel level = AtomicLevel(Level::Info), std::shared_ptr<Sink> sink = nullptr);

}  // namespace kube::log
