#pragma once

#include <algorithm>
#include <mutex>
#include <optional>

#include "kube/core/context.h"

namespace kube {

// Locks mu and waits on cv until ready() holds, ctx is done (cancelled or past its
// deadline) or `until` has passed; returns the held lock so that the caller acts on what it
// found; `until` defaults to no limit of its own. Whoever changes what ready() reads must
// notify cv while holding mu.
//
// A cancellation wakes the wait through a callback that locks mu and notifies cv. That
// callback can still be running when the wait has returned (a cancellation under way), so
// mu and cv must outlive every call, as the members of the waiting object do.
template <class Mutex, class CondVar, class Pred>
std::unique_lock<Mutex> WaitWithContext(const Context& ctx, Mutex& mu, CondVar& cv, Pred ready,
                                        Clock::time_point until = Clock::time_point::max()) {
  std::unique_lock lock(mu);
  auto stop = [&] { return ready() || ctx.Done(); };
  if (stop()) return lock;
  // Registering may run the callback at once, which takes mu.
  lock.unlock();
  auto wake = ctx.OnCancel([&mu, &cv] {
    std::lock_guard guard(mu);
    cv.notify_all();
  });
  lock.lock();
  // A deadline cancels the context only when someone notices it, so the wait ends there.
  std::optional<Clock::time_point> limit = ctx.Deadline();
  if (until != Clock::time_point::max()) limit = limit ? std::min(*limit, until) : until;
  if (limit) {
    cv.wait_until(lock, *limit, stop);
  } else {
    cv.wait(lock, stop);
  }
  return lock;
}

}  // namespace kube
