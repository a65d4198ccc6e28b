#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "kube/core/thread_annotations.h"

namespace rulewarden::detachconfig {

// The process-wide gate between the detach controller and the intent controllers. Once a
// detach of this cluster is under way the gate is set and stays set; it also counts the
// intent reconciles running inside the gated section so that the detach can wait until
// they have all left. One instance lives for the whole process and is shared by pointer.
//
// The reader/writer lock is part of the record and its operations are exposed, so the
// record itself satisfies the standard Lockable and SharedLockable requirements.
class DetachLock {
 public:
  DetachLock() = default;
  DetachLock(const DetachLock&) = delete;
  DetachLock& operator=(const DetachLock&) = delete;

  void lock() KUBE_ACQUIRE(mutex_) { mutex_.lock(); }
  void unlock() KUBE_RELEASE(mutex_) { mutex_.unlock(); }
  bool try_lock() KUBE_TRY_ACQUIRE(true, mutex_) { return mutex_.try_lock(); }
  void lock_shared() const KUBE_ACQUIRE_SHARED(mutex_) { mutex_.lock_shared(); }
  void unlock_shared() const KUBE_RELEASE_SHARED(mutex_) { mutex_.unlock_shared(); }
  bool try_lock_shared() const KUBE_TRY_ACQUIRE_SHARED(true, mutex_) { return mutex_.try_lock_shared(); }

  void Set();
  // Back to an open gate with no reconcile counted. Nothing in the agent's flow calls it.
  void Reset();
  void IncreaseRunCounter();
  void DecreaseRunCounter();
  bool IsLocked() const;
  // True exactly when the gate is set and no counted reconcile is running.
  bool HasSynced() const;

  // Checks the gate and, when it is open, counts the caller in, in one critical section.
  // Returns false, counting nothing, when the gate is set. Prefer it over IsLocked followed
  // by IncreaseRunCounter: between those two calls the detach side can see the gate set
  // and the counter at zero, and start its cleanup while the caller goes on to work.
  bool TryIncreaseRunCounter();

 private:
  mutable kube::SharedMutex mutex_;
  bool is_locked_ KUBE_GUARDED_BY(mutex_) = false;
  std::int64_t running_ KUBE_GUARDED_BY(mutex_) = 0;
};

// An intent reconcile's stay in the gated section: counted in on entry, counted out when
// it goes out of scope, on every way out of the reconcile.
class GatedSection {
 public:
  // Enters when the gate is open; std::nullopt when it is set. A null lock means the
  // controller runs without a gate: it enters without checking or counting.
  static std::optional<GatedSection> Enter(DetachLock* lock);

  GatedSection(GatedSection&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  GatedSection& operator=(GatedSection&&) = delete;
  GatedSection(const GatedSection&) = delete;
  GatedSection& operator=(const GatedSection&) = delete;
  ~GatedSection();

 private:
  explicit GatedSection(DetachLock* lock) : lock_(lock) {}
  DetachLock* lock_;
};

}  // namespace rulewarden::detachconfig
