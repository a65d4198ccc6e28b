#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "kube/core/context.h"
#include "kube/core/context_wait.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// A bounded multi-producer, multi-consumer channel. A full channel makes senders wait, as
// a buffered Go channel does; every wait ends when the caller's context is done or the
// channel is closed.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when the value was not sent (context done or channel closed).
  bool Send(const Context& ctx, T value) {
    MutexLock lock(mu_);
    WaitWithContext(ctx, lock, not_full_, [&]() KUBE_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Nothing once the context is done, or the channel is closed and drained.
  std::optional<T> Receive(const Context& ctx) {
    MutexLock lock(mu_);
    WaitWithContext(ctx, lock, not_empty_, [&]() KUBE_REQUIRES(mu_) { return closed_ || !items_.empty(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_ KUBE_GUARDED_BY(mu_);
  bool closed_ KUBE_GUARDED_BY(mu_) = false;
};

}  // namespace kube
