/*
 * Builds loggers and carries a record from the call to the sink. New fills a Core, which derived
 * loggers share by pointer while each keeps its own name, context and verbosity. A record first
 * passes admit, which checks the level and the sampler; write then formats the time, captures a
 * stack if the level asks for one, and sends the encoded line to the sink.
 */
#include "kube/log/logger.h"

#include <climits>

#include "kube/log/stacktrace.h"

namespace kube::log {

namespace internal {

struct Core {
  AtomicLevel level;
  std::shared_ptr<Sink> sink;
  std::shared_ptr<Sampler> sampler;  // null: every record passes
  std::optional<Level> stacktrace_level;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::optional<std::chrono::seconds> utc_offset;
};

}  // namespace internal

Logger New(Options options) {
  auto core = std::make_shared<internal::Core>();
  core->level = options.level;
  core->sink = options.sink ? std::move(options.sink) : Sink::Stderr();
  // Decided once: lowering the shared level to -2 later does not remove the sampler.
  if (options.sampling && !options.level.Enabled(static_cast<Level>(-2))) {
    core->sampler = std::make_shared<Sampler>(options.sampler_settings);
  }
  core->stacktrace_level = options.stacktrace_level;
  core->clock = options.clock ? std::move(options.clock) : [] { return std::chrono::system_clock::now(); };
  core->utc_offset = options.utc_offset;
  return Logger(std::move(core));
}

Logger NewProduction(AtomicLevel level, std::shared_ptr<Sink> sink) {
  Options options;
  options.level = std::move(level);
  options.sink = std::move(sink);
  return New(std::move(options));
}

// An empty name still adds the dot once a name is set: "a" becomes "a.".
Logger Logger::WithName(std::string_view name) const {
  Logger derived = *this;
  if (derived.name_.empty()) {
    derived.name_ = name;
  } else {
    derived.name_ += '.';
    derived.name_ += name;
  }
  return derived;
}

Logger Logger::V(int level) const {
  Logger derived = *this;
  // Saturates: the level is the negated verbosity and must stay representable.
  if (level > 0) derived.verbosity_ = level > INT_MAX - verbosity_ ? INT_MAX : verbosity_ + level;
  return derived;
}

bool Logger::Enabled() const { return core_ && core_->level.Enabled(static_cast<Level>(-verbosity_)); }

// The level goes first, so a disabled record neither reads the clock nor uses up the sampler's
// count. The sampler and the written record share the same instant.
std::optional<Logger::TimePoint> Logger::admit(Level level, std::string_view message) const {
  if (!core_ || !core_->level.Enabled(level)) return std::nullopt;
  TimePoint now = core_->clock();
  if (core_->sampler && !core_->sampler->Admit(level, message, now)) return std::nullopt;
  return now;
}

// Must stay a real stack frame, or the skip of 1 below would drop the caller's frame instead.
[[gnu::noinline]] void Logger::write(TimePoint time, Level level, std::string_view message, const std::string& fields,
                                     const kube::Error* error) const {
  std::string ts = core_->utc_offset ? FormatRFC3339(time, *core_->utc_offset) : FormatRFC3339Local(time);
  std::optional<std::string> stack;
  if (core_->stacktrace_level && static_cast<int>(level) >= static_cast<int>(*core_->stacktrace_level)) {
    stack = CaptureStacktrace(1);  // leaves out this function
  }
  // Record only holds views and pointers, so ts, stack and error_text are locals that live until
  // EncodeRecord returns.
  Record record;
  record.level = level;
  record.time = ts;
  record.logger_name = name_;
  record.message = message;
  record.context = context_;
  record.fields = fields;
  std::optional<std::string> error_text;
  if (error != nullptr) error_text = error->Message();
  record.error = error_text ? &*error_text : nullptr;
  record.stacktrace = stack ? &*stack : nullptr;
  core_->sink->Write(EncodeRecord(record));
}

// Only logs at dpanic and does not panic. The report passes admit like other records, so the level
// or the sampler can suppress it.
void Logger::reportOddKey(Json key) const {
  static constexpr std::string_view kMessage = "odd number of arguments passed as key-value pairs for logging";
  auto time = admit(Level::DPanic, kMessage);
  if (!time) return;
  std::string fields;
  AppendMember(fields, "ignored key", DumpJson(key));
  write(*time, Level::DPanic, kMessage, fields, nullptr);
}

}  // namespace kube::log
