#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <queue>
#include <thread>
#include <vector>

#include "kube/controller/workqueue/queue.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// A WorkQueue that can also add an item later. One owned timer thread moves items into the
// queue when their time comes; it sleeps until the earliest of them and is joined on
// shutdown. Items still waiting at shutdown are dropped.
template <class T>
class DelayingQueue : public WorkQueue<T> {
 public:
  explicit DelayingQueue(QueueOptions options = {}) : WorkQueue<T>(std::move(options)) {
    // Subscribed before the thread starts and dropped after it is joined, never under mu_.
    wake_ = this->time().OnAdvance([this] {
      MutexLock lock(mu_);
      changed_.notify_all();
    });
    timer_ = std::jthread([this] { waitingLoop(); });
  }
  ~DelayingQueue() override {
    stopTimer();
    wake_.Reset();
  }

  // Adds item once delay has passed; at once when delay ≤ 0. When the item already waits,
  // the earlier of the two times wins.
  void AddAfter(const T& item, Clock::duration delay) {
    if (this->ShuttingDown()) return;
    this->countRetry();
    if (delay <= Clock::duration::zero()) {
      this->Add(item);
      return;
    }
    // A century stands for "never" and keeps the sum from overflowing.
    Clock::time_point ready_at =
        this->time().Now() + std::min<Clock::duration>(delay, std::chrono::hours(24 * 365 * 100));
    MutexLock lock(mu_);
    if (stopping_) return;
    auto [it, inserted] = ready_at_.try_emplace(item, ready_at);
    if (!inserted) {
      if (ready_at >= it->second) return;
      // The heap keeps the stale entry; the loop skips entries that no longer match.
      it->second = ready_at;
    }
    bool earliest = heap_.empty() || ready_at < heap_.top().ready_at;
    heap_.push(Entry{ready_at, item});
    if (earliest) changed_.notify_all();
  }

  void ShutDown() override {
    stopTimer();
    WorkQueue<T>::ShutDown();
  }
  void ShutDownWithDrain() override {
    stopTimer();
    WorkQueue<T>::ShutDownWithDrain();
  }

 private:
  struct Entry {
    Clock::time_point ready_at;
    T item;
    bool operator>(const Entry& other) const { return ready_at > other.ready_at; }
  };

  void stopTimer() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      changed_.notify_all();
    }
    MutexLock join_lock(join_mu_);
    if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
  }

  void waitingLoop() {
    MutexLock lock(mu_);
    while (!stopping_) {
      std::vector<T> ready;
      Clock::time_point now = this->time().Now();
      while (!heap_.empty() && heap_.top().ready_at <= now) {
        Entry entry = heap_.top();
        heap_.pop();
        auto it = ready_at_.find(entry.item);
        if (it == ready_at_.end() || it->second != entry.ready_at) continue;  // superseded
        ready_at_.erase(it);
        ready.push_back(std::move(entry.item));
      }
      if (!ready.empty()) {
        lock.unlock();
        for (const T& item : ready) this->Add(item);
        lock.lock();
        continue;
      }
      if (heap_.empty()) {
        changed_.wait(lock.native(), [&]() KUBE_REQUIRES(mu_) { return stopping_ || !heap_.empty(); });
      } else {
        Clock::time_point next = heap_.top().ready_at;
        this->time().WaitUntil(lock.native(), changed_, next,
                               [&]() KUBE_REQUIRES(mu_) { return stopping_ || heap_.top().ready_at < next; });
      }
    }
  }

  Mutex mu_;
  std::condition_variable changed_;  // a new earliest item, a moved clock, or stopping
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_ KUBE_GUARDED_BY(mu_);
  std::unordered_map<T, Clock::time_point> ready_at_ KUBE_GUARDED_BY(mu_);  // the time that counts per item
  bool stopping_ KUBE_GUARDED_BY(mu_) = false;
  TimeSource::Subscription wake_;
  Mutex join_mu_;
  std::jthread timer_ KUBE_GUARDED_BY(join_mu_);
};

}  // namespace kube
