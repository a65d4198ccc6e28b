#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kube::metrics {

// What a work queue reports about itself. Implementations are thread-safe; the queue calls
// them under its own lock, so they must not call back into the queue.
class QueueMetrics {
 public:
  // Work in progress at one moment: the summed and the longest running time, in seconds,
  // of the items being processed.
  struct InProgress {
    double unfinished_seconds = 0;
    double longest_running_seconds = 0;
  };

  virtual ~QueueMetrics() = default;

  // An item entered the queue (a merged add counts as none).
  virtual void Added() = 0;
  // An item left the queue for a worker after waiting this long.
  virtual void Started(double queued_seconds) = 0;
  // A worker finished an item after working this long.
  virtual void Finished(double work_seconds) = 0;
  // An item was scheduled again after a delay or back-off.
  virtual void Retried() = 0;
  // Lets the metrics read the work in progress whenever they are collected, since it grows
  // without any event. The probe may take the queue's lock; the metrics stop calling it
  // before they are destroyed.
  virtual void SetInProgressProbe(std::function<InProgress()> probe) = 0;
};

// The series of controller-runtime (workqueue_depth, _adds_total, _queue_duration_seconds,
// _work_duration_seconds, _unfinished_work_seconds, _longest_running_processor_seconds,
// _retries_total) in the process registry, labelled name and controller = name.
std::unique_ptr<QueueMetrics> NewWorkqueueMetrics(const std::string& name);

}  // namespace kube::metrics
