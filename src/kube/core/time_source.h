#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "kube/core/context.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// Where timed components (delaying queue, token bucket, back-off manager, metrics of
// latency) read the time, so that tests can move time by hand instead of sleeping.
class TimeSource {
 public:
  class Subscription;

  virtual ~TimeSource() = default;

  virtual Clock::time_point Now() const = 0;

  // Waits on cv, with lock held on entry and on return, until done() is true or this clock
  // reaches `until`. Returns done(). Callers that wait here must have subscribed with
  // OnAdvance a function that notifies cv under the same mutex, so that a manual clock can
  // wake them.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                         const std::function<bool()>& done) const = 0;

  // Runs wake whenever the clock is moved by hand; the real clock never does. wake runs
  // while the clock holds its own lock: it may take the waiter's mutex, and no code may
  // create or drop a subscription while holding that mutex.
  [[nodiscard]] virtual Subscription OnAdvance(std::function<void()> wake) const;
};

// Unsubscribes on destruction.
class TimeSource::Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      Reset();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  ~Subscription() { Reset(); }
  void Reset() {
    if (cancel_) std::exchange(cancel_, {})();
  }

 private:
  std::function<void()> cancel_;
};

// The steady clock of the process.
const TimeSource& RealTime();

// A clock that moves only when told to. Safe for concurrent use.
class FakeTimeSource final : public TimeSource {
 public:
  FakeTimeSource();

  Clock::time_point Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                 const std::function<bool()>& done) const override;
  Subscription OnAdvance(std::function<void()> wake) const override;

  // Moves the clock forward and wakes every waiter so that it re-checks its condition.
  void Advance(Clock::duration d);

 private:
  // The time is atomic so that Now() never takes mu_: waiters call it under their own lock
  // while Advance calls their wake functions under mu_.
  std::atomic<Clock::rep> now_;
  mutable Mutex mu_;
  mutable std::uint64_t next_id_ KUBE_GUARDED_BY(mu_) = 1;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> wakers_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube
