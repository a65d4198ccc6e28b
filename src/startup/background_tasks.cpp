/*
 * Runs each task on its own thread under one cancellable context; the mutex guards the thread list
 * and the flag that silences failure reports.
 */
#include "startup/background_tasks.h"

namespace rulewarden::startup {

BackgroundTasks::BackgroundTasks(const kube::Context& parent) : ctx_(kube::WithCancel(parent)) {}

BackgroundTasks::~BackgroundTasks() {
  {
    kube::MutexLock lock(mu_);
    abandoned_ = true;
  }
  // Cancelled only after the flag is set, so errors the cancellation causes go unreported.
  ctx_.second();
  Wait();
}

void BackgroundTasks::Go(Task task, FailureHandler on_failure) {
  kube::MutexLock lock(mu_);
  threads_.emplace_back([this, task = std::move(task), on_failure = std::move(on_failure)] {
    auto result = task(ctx_.first);
    bool report = false;
    {
      kube::MutexLock lock(mu_);
      report = !result && !abandoned_;
    }
    if (report) on_failure(result.error());
  });
}

void BackgroundTasks::Wait() {
  std::vector<std::jthread> threads;
  {
    kube::MutexLock lock(mu_);
    // Joining under the lock would deadlock with a task thread that needs it to finish.
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

}  // namespace rulewarden::startup
