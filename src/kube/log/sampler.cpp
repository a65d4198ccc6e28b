/*
 * Decides which repeated records to write, using atomic counters instead of a lock. Admit picks a
 * counter by level and message hash, and countAndMaybeReset returns the record's position in the
 * current tick.
 */
#include "kube/log/sampler.h"

namespace kube::log {

namespace {

std::uint32_t fnv32a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace

Sampler::Sampler(Settings settings)
    : settings_(settings),
      counters_(std::make_unique<std::array<std::array<Counter, kSlotsPerLevel>, kSampledLevels>>()) {}

std::uint64_t Sampler::countAndMaybeReset(Counter& counter, std::int64_t now_ns) const {
  std::int64_t reset_at = counter.reset_at_ns.load();
  if (reset_at > now_ns) return counter.count.fetch_add(1) + 1;
  // Set before the new deadline is published, so a thread that sees that deadline counts on from
  // 1.
  counter.count.store(1);
  if (!counter.reset_at_ns.compare_exchange_strong(reset_at, now_ns + settings_.tick.count())) {
    // Another thread started the new tick at the same moment and also stored 1: count on top.
    return counter.count.fetch_add(1) + 1;
  }
  return 1;
}

bool Sampler::Admit(Level level, std::string_view message, std::chrono::system_clock::time_point now) {
  int index = static_cast<int>(level) - static_cast<int>(Level::Debug);
  if (index < 0 || index >= kSampledLevels) return true;
  Counter& counter = (*counters_)[static_cast<std::size_t>(index)][fnv32a(message) % kSlotsPerLevel];
  auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::uint64_t n = countAndMaybeReset(counter, now_ns);
  if (n <= settings_.first) return true;
  // With first and thereafter at 100, records 1 to 100 pass, then 200, 300 and so on. A thereafter
  // of 0 drops the rest and must be tested before the modulo.
  return settings_.thereafter != 0 && (n - settings_.first) % settings_.thereafter == 0;
}

}  // namespace kube::log
