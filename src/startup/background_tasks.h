#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"

namespace rulewarden::startup {

// The tasks start-up launches beside the controllers, each on its own thread and counted
// until it returns (a wait group). A failed task hands its error to its failure handler,
// which normally ends the process.
//
// Destroyed without Wait (start-up failed after launching a task), it does not wait for
// the tasks to finish their work: it cancels their context, no longer reports their
// failures, and joins them once they have noticed.
class BackgroundTasks {
 public:
  using Task = std::function<kube::Status(const kube::Context&)>;
  using FailureHandler = std::function<void(const kube::Error&)>;

  explicit BackgroundTasks(const kube::Context& parent);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Counts the task in and starts it with a context that ends with the parent's.
  void Go(Task task, FailureHandler on_failure);
  // Blocks until every task has returned.
  void Wait();

 private:
  std::pair<kube::Context, kube::CancelFunc> ctx_;
  kube::Mutex mu_;
  bool abandoned_ KUBE_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_ KUBE_GUARDED_BY(mu_);
};

}  // namespace rulewarden::startup
