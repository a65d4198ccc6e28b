/*
 * Provides two clocks behind one interface: one reads Clock and lets the condition variable do the
 * timing, the other keeps a counter that moves only through Advance. Waits on the manual clock
 * have no timeout of their own, so they end only if a callback registered with OnAdvance, or some
 * other notification, wakes them.
 */
#include "kube/core/time_source.h"

#include <algorithm>
#include <chrono>

namespace kube {
namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                 const std::function<bool()>& done) const override {
    return cv.wait_until(lock, until, done);
  }
};

}  // namespace

TimeSource::Subscription TimeSource::OnAdvance(std::function<void()>) const { return {}; }

const TimeSource& RealTime() {
  static const SteadyTimeSource real;
  return real;
}

// Far from the epoch, so that code subtracting durations from "now" stays in range.
FakeTimeSource::FakeTimeSource()
    : now_((Clock::time_point() + std::chrono::hours(24 * 365)).time_since_epoch().count()) {}

Clock::time_point FakeTimeSource::Now() const { return Clock::time_point(Clock::duration(now_.load())); }

bool FakeTimeSource::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                               const std::function<bool()>& done) const {
  cv.wait(lock, [&] { return done() || Now() >= until; });
  // The wait may have ended on time alone, so the condition is asked again.
  return done();
}

TimeSource::Subscription FakeTimeSource::OnAdvance(std::function<void()> wake) const {
  MutexLock lock(mu_);
  std::uint64_t id = next_id_++;
  wakers_.emplace_back(id, std::move(wake));
  // Removal goes by id because erasing shifts positions. The callback holds this, so the clock
  // must outlive its subscriptions.
  return Subscription([this, id] {
    MutexLock inner(mu_);
    std::erase_if(wakers_, [id](const auto& w) { return w.first == id; });
  });
}

void FakeTimeSource::Advance(Clock::duration d) {
  // Time moves before the callbacks run, so a woken waiter sees the new value.
  now_.fetch_add(d.count());
  MutexLock lock(mu_);
  for (auto& [id, wake] : wakers_) wake();
}

}  // namespace kube
