#pragma once

#include <algorithm>
#include <mutex>
#include <optional>

#include "kube/core/context.h"
#include "kube/core/thread_annotations.h"

namespace kube {

namespace internal {

// The wait itself, on a lock held on entry and on return.
template <class Lock, class CondVar, class Pred>
void waitWithContextLocked(const Context& ctx, Lock& lock, CondVar& cv, Pred& ready, Clock::time_point until) {
  // ready reads what its caller's mutex guards, and runs only while lock holds that mutex:
  // here before the wait, then inside cv's wait. The analysis cannot tie the two together.
  auto stop = [&]() KUBE_NO_THREAD_SAFETY_ANALYSIS { return ready() || ctx.Done(); };
  if (stop()) return;
  // Registering may run the callback at once, which takes the mutex.
  lock.unlock();
  auto wake = ctx.OnCancel([mu = lock.mutex(), &cv] {
    std::lock_guard guard(*mu);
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
}

}  // namespace internal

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
  internal::waitWithContextLocked(ctx, lock, cv, ready, until);
  return lock;
}

// The same wait on a kube::Mutex the caller holds through lock, as the lock annotations
// need: the caller is seen to hold it on entry and on return, so what it reads after the
// wait is checked as guarded. A ready() that reads guarded members is declared
// KUBE_REQUIRES of that mutex, where the analysis checks it.
template <class CondVar, class Pred>
void WaitWithContext(const Context& ctx, MutexLock& lock, CondVar& cv, Pred ready,
                     Clock::time_point until = Clock::time_point::max()) {
  internal::waitWithContextLocked(ctx, lock.native(), cv, ready, until);
}

}  // namespace kube
