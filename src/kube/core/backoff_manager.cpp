/*
 * Steps one shared Backoff under a lock to produce each wait, and starts it afresh when enough
 * time separates two calls.
 */
#include "kube/core/backoff_manager.h"

#include <limits>

namespace kube {

ExponentialBackoffManager::ExponentialBackoffManager(Options options, const TimeSource& time, RandomSource random)
    : options_(options), time_(time), random_(std::move(random)), backoff_(fresh()), last_start_(time_.Now()) {}

Backoff ExponentialBackoffManager::fresh() const {
  return Backoff{options_.initial, options_.factor, options_.jitter, std::numeric_limits<int>::max(), options_.cap};
}

Clock::duration ExponentialBackoffManager::Next() {
  MutexLock lock(mu_);
  Clock::time_point now = time_.Now();
  // The gap runs from one call to the next, so it includes the time slept for the previous wait.
  if (now - last_start_ > options_.reset_after) backoff_ = fresh();
  last_start_ = now;
  return backoff_.Step(random_);
}

bool ExponentialBackoffManager::Wait(const Context& ctx) { return ctx.SleepFor(Next()); }

}  // namespace kube
