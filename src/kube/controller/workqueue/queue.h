#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kube/controller/workqueue/sink.h"
#include "kube/core/context.h"
#include "kube/core/context_wait.h"
#include "kube/core/thread_annotations.h"
#include "kube/core/time_source.h"
#include "kube/metrics/workqueue_metrics.h"

namespace kube {

// Construction settings shared by the work queues.
struct QueueOptions {
  // Reports of the queue; none when null.
  std::unique_ptr<metrics::QueueMetrics> metrics;
  // Clock for delays and measured latencies; the real clock when null. Must outlive the queue.
  const TimeSource* time = nullptr;
};

// A FIFO of work items with client-go's rules, which controllers rely on for correctness:
// - an item waiting in the queue is there once: adding it again merges;
// - an item is never handed to two workers at once: an item added while a worker
//   processes it waits until that worker calls Done, then is queued again;
// - after ShutDown, adds are ignored and Get returns the items still queued, then nothing.
// Every Get must be followed by Done for that item. Thread-safe. T must be hashable,
// equality-comparable and copyable.
template <class T>
class WorkQueue : public QueueSink<T> {
 public:
  explicit WorkQueue(QueueOptions options = {})
      : metrics_(std::move(options.metrics)), time_(options.time ? *options.time : RealTime()) {
    if (metrics_) metrics_->SetInProgressProbe([this] { return inProgress(); });
  }
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  virtual ~WorkQueue() {
    // The metrics stop probing before the state the probe reads goes away.
    metrics_.reset();
  }

  void Add(const T& item) override {
    MutexLock lock(mu_);
    if (shutting_down_) return;
    if (dirty_.contains(item)) return;
    if (metrics_) {
      metrics_->Added();
      added_at_.try_emplace(item, time_.Now());
    }
    dirty_.insert(item);
    if (processing_.contains(item)) return;
    queue_.push_back(item);
    ready_.notify_one();
  }

  // Blocks until an item is ready and hands it out, marking it as being processed. Returns
  // nothing once the queue is shut down and empty, or when ctx is done.
  std::optional<T> Get(const Context& ctx) {
    MutexLock lock(mu_);
    WaitWithContext(ctx, lock, ready_, [&]() KUBE_REQUIRES(mu_) { return !queue_.empty() || shutting_down_; });
    if (queue_.empty() || ctx.Done()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    if (metrics_) {
      Clock::time_point now = time_.Now();
      if (auto it = added_at_.find(item); it != added_at_.end()) {
        metrics_->Started(seconds(now - it->second));
        added_at_.erase(it);
      }
      started_at_.insert_or_assign(item, now);
    }
    processing_.insert(item);
    dirty_.erase(item);
    return item;
  }

  // Ends the processing of an item handed out by Get; an item added meanwhile is queued again.
  void Done(const T& item) {
    MutexLock lock(mu_);
    if (metrics_) {
      if (auto it = started_at_.find(item); it != started_at_.end()) {
        metrics_->Finished(seconds(time_.Now() - it->second));
        started_at_.erase(it);
      }
    }
    processing_.erase(item);
    if (dirty_.contains(item)) {
      queue_.push_back(item);
      ready_.notify_one();
    }
    if (processing_.empty()) drained_.notify_all();
  }

  // Items waiting in the queue, not counting those being processed.
  std::size_t Len() const {
    MutexLock lock(mu_);
    return queue_.size();
  }

  // Ignores further adds and wakes every waiting Get.
  virtual void ShutDown() {
    MutexLock lock(mu_);
    shutting_down_ = true;
    ready_.notify_all();
  }

  // As ShutDown, then waits until every item handed out has been marked Done.
  virtual void ShutDownWithDrain() {
    MutexLock lock(mu_);
    shutting_down_ = true;
    ready_.notify_all();
    drained_.wait(lock.native(), [&]() KUBE_REQUIRES(mu_) { return processing_.empty(); });
  }

  bool ShuttingDown() const {
    MutexLock lock(mu_);
    return shutting_down_;
  }

 protected:
  const TimeSource& time() const { return time_; }
  void countRetry() {
    MutexLock lock(mu_);
    if (metrics_) metrics_->Retried();
  }

 private:
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  metrics::QueueMetrics::InProgress inProgress() const {
    MutexLock lock(mu_);
    metrics::QueueMetrics::InProgress result;
    Clock::time_point now = time_.Now();
    for (const auto& [item, start] : started_at_) {
      double s = seconds(now - start);
      result.unfinished_seconds += s;
      result.longest_running_seconds = std::max(result.longest_running_seconds, s);
    }
    return result;
  }

  std::unique_ptr<metrics::QueueMetrics> metrics_;
  const TimeSource& time_;

  mutable Mutex mu_;
  std::condition_variable ready_;    // an item was queued, or shutdown
  std::condition_variable drained_;  // nothing is being processed any more
  std::deque<T> queue_ KUBE_GUARDED_BY(mu_);
  std::unordered_set<T> dirty_ KUBE_GUARDED_BY(mu_);       // needs processing: queued, or re-added while processing
  std::unordered_set<T> processing_ KUBE_GUARDED_BY(mu_);  // handed out and not yet Done
  bool shutting_down_ KUBE_GUARDED_BY(mu_) = false;
  // Kept only with metrics: when an item was queued, when its processing began.
  std::unordered_map<T, Clock::time_point> added_at_ KUBE_GUARDED_BY(mu_);
  std::unordered_map<T, Clock::time_point> started_at_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube
