#pragma once

#include <chrono>
#include <functional>

#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

// Uniform random numbers in [0, 1), the source of jitter. Injectable so that tests can
// predict every wait.
using RandomSource = std::function<double()>;
// A thread-safe source backed by a per-thread generator.
double DefaultRandom();

// d stretched by a random part of up to maxFactor·d; maxFactor ≤ 0 means 1.
Clock::duration Jitter(Clock::duration d, double max_factor, const RandomSource& random = DefaultRandom);

// A series of growing waits, as apimachinery's wait.Backoff: each Step returns the current
// duration (jittered) and multiplies it by factor, until steps run out or the duration
// would pass cap, after which every Step returns the last duration.
struct Backoff {
  Clock::duration duration{};
  double factor = 0;      // 0 and 1 keep the duration constant
  double jitter = 0;      // up to jitter·duration added at random
  int steps = 0;          // attempts of a retry loop; also the growth budget of Step
  Clock::duration cap{};  // zero means no cap

  Clock::duration Step(const RandomSource& random = DefaultRandom);
};

// client-go's retry.DefaultRetry: five attempts 10 ms apart, for conflicts between
// controllers writing the same object.
// NOLINTNEXTLINE(readability-identifier-naming): client-go's retry.DefaultRetry
inline constexpr Backoff DefaultRetry{std::chrono::milliseconds(10), 1.0, 0.1, 5, {}};
// client-go's retry.DefaultBackoff: four attempts with growing waits, for errors that take
// longer to clear.
// NOLINTNEXTLINE(readability-identifier-naming): client-go's retry.DefaultBackoff
inline constexpr Backoff DefaultBackoff{std::chrono::milliseconds(10), 5.0, 0.1, 4, {}};

// Runs fn (at least once) until it succeeds, fails with an error retriable() refuses, or backoff.steps
// attempts have been made, sleeping backoff.Step() between attempts. Returns the last
// error of fn. A context done before the first attempt returns its error; a context done
// while waiting ends the loop with the last error of fn.
Status OnError(const Context& ctx, Backoff backoff, const std::function<bool(const Error&)>& retriable,
               const std::function<Status()>& fn, const RandomSource& random = DefaultRandom);

// OnError retrying on Conflict errors: the read-modify-write loop of an update.
Status RetryOnConflict(const Context& ctx, Backoff backoff, const std::function<Status()>& fn,
                       const RandomSource& random = DefaultRandom);

}  // namespace kube
