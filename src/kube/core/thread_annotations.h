#pragma once

#include <mutex>
#include <shared_mutex>

// Lock annotations that clang's -Wthread-safety checks (`make thread-safety`) and every
// other compiler ignores: which mutex guards a member, which a function needs held or
// must not hold. libstdc++'s mutexes and lockers carry no such attributes, so the annotated
// members are guarded by kube::Mutex or kube::SharedMutex and locked through the scoped
// lockers below; they add nothing at run time.

#if defined(__clang__)
#define KUBE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KUBE_THREAD_ANNOTATION(x)
#endif

#define KUBE_CAPABILITY(name) KUBE_THREAD_ANNOTATION(capability(name))
#define KUBE_SCOPED_CAPABILITY KUBE_THREAD_ANNOTATION(scoped_lockable)
#define KUBE_GUARDED_BY(mu) KUBE_THREAD_ANNOTATION(guarded_by(mu))
#define KUBE_PT_GUARDED_BY(mu) KUBE_THREAD_ANNOTATION(pt_guarded_by(mu))
#define KUBE_REQUIRES(...) KUBE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KUBE_REQUIRES_SHARED(...) KUBE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define KUBE_EXCLUDES(...) KUBE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KUBE_ACQUIRE(...) KUBE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KUBE_ACQUIRE_SHARED(...) KUBE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KUBE_RELEASE(...) KUBE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KUBE_RELEASE_SHARED(...) KUBE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KUBE_RELEASE_GENERIC(...) KUBE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define KUBE_TRY_ACQUIRE(...) KUBE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KUBE_TRY_ACQUIRE_SHARED(...) KUBE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define KUBE_ASSERT_CAPABILITY(mu) KUBE_THREAD_ANNOTATION(assert_capability(mu))
#define KUBE_RETURN_CAPABILITY(mu) KUBE_THREAD_ANNOTATION(lock_returned(mu))
#define KUBE_NO_THREAD_SAFETY_ANALYSIS KUBE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kube {

// std::mutex as a capability the analysis can track. native() is for std::condition_variable
// and std::unique_lock alone, through MutexLock.
class KUBE_CAPABILITY("mutex") Mutex {
 public:
  void lock() KUBE_ACQUIRE() { mu_.lock(); }
  void unlock() KUBE_RELEASE() { mu_.unlock(); }
  bool try_lock() KUBE_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// std::shared_mutex as a capability: exclusive for writers, shared for readers.
class KUBE_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() KUBE_ACQUIRE() { mu_.lock(); }
  void unlock() KUBE_RELEASE() { mu_.unlock(); }
  bool try_lock() KUBE_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() KUBE_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() KUBE_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() KUBE_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may be released and taken again
// inside the scope, and a condition variable waits on native().
class KUBE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KUBE_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() KUBE_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() KUBE_ACQUIRE() { lock_.lock(); }
  void unlock() KUBE_RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class KUBE_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KUBE_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() KUBE_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class KUBE_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KUBE_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() KUBE_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace kube
