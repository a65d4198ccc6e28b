#pragma once

#include <chrono>
#include <mutex>

#include "kube/core/retry.h"
#include "kube/core/thread_annotations.h"
#include "kube/core/time_source.h"

namespace kube {

// Paces a loop that reconnects after failures (a reflector's list and watch), as
// client-go's exponential back-off manager: each Next() waits longer, up to a cap, and a
// loop that went without a failure for resetAfter starts again from the initial wait.
class ExponentialBackoffManager {
 public:
  struct Options {
    Clock::duration initial = std::chrono::milliseconds(800);
    Clock::duration cap = std::chrono::seconds(30);
    Clock::duration reset_after = std::chrono::minutes(2);
    double factor = 2.0;
    double jitter = 1.0;
  };

  // Options of client-go's reflector: 800 ms doubling with jitter to 30 s, reset after two
  // minutes of health.
  ExponentialBackoffManager() : ExponentialBackoffManager(Options{}) {}
  explicit ExponentialBackoffManager(Options options, const TimeSource& time = RealTime(),
                                     RandomSource random = DefaultRandom);

  // The wait before the next attempt.
  Clock::duration Next();
  // Sleeps for Next(); false when the context ended the sleep.
  bool Wait(const Context& ctx);

 private:
  Backoff fresh() const;

  Options options_;
  const TimeSource& time_;
  RandomSource random_;
  Mutex mu_;
  Backoff backoff_ KUBE_GUARDED_BY(mu_);
  Clock::time_point last_start_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube
