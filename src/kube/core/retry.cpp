#include "kube/core/retry.h"

#include <random>

namespace kube {

double DefaultRandom() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

Clock::duration Jitter(Clock::duration d, double max_factor, const RandomSource& random) {
  if (max_factor <= 0) max_factor = 1.0;
  double stretched = static_cast<double>(d.count()) * (1.0 + random() * max_factor);
  // Saturates rather than overflows for waits near the largest duration.
  if (stretched >= static_cast<double>(Clock::duration::max().count())) return Clock::duration::max();
  return Clock::duration(static_cast<Clock::rep>(stretched));
}

Clock::duration Backoff::Step(const RandomSource& random) {
  if (steps < 1) return jitter > 0 ? Jitter(duration, jitter, random) : duration;
  --steps;
  Clock::duration current = duration;
  if (factor != 0) {
    double next = static_cast<double>(duration.count()) * factor;
    // Compared as double first: a long run of doublings would overflow the integer.
    if (cap > Clock::duration::zero() && next > static_cast<double>(cap.count())) {
      duration = cap;
      steps = 0;
    } else if (next >= static_cast<double>(Clock::duration::max().count())) {
      duration = Clock::duration::max();
      steps = 0;
    } else {
      duration = Clock::duration(static_cast<Clock::rep>(next));
    }
  }
  return jitter > 0 ? Jitter(current, jitter, random) : current;
}

Status OnError(const Context& ctx, Backoff backoff, const std::function<bool(const Error&)>& retriable,
               const std::function<Status()>& fn, const RandomSource& random) {
  if (auto err = ctx.Err()) return Fail(*err);
  while (true) {
    Status result = fn();
    if (result || !retriable(result.error()) || backoff.steps <= 1) return result;
    // Step consumes a step as an attempt is spent, so the loop makes exactly `steps` calls.
    if (!ctx.SleepFor(backoff.Step(random))) return result;
  }
}

Status RetryOnConflict(const Context& ctx, Backoff backoff, const std::function<Status()>& fn,
                       const RandomSource& random) {
  return OnError(ctx, backoff, IsConflict, fn, random);
}

}  // namespace kube
