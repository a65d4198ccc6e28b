#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "kube/core/thread_annotations.h"

namespace kube::sim {

// The HTTP server's worker pool. Every open connection holds a worker for its whole life
// (a watch for minutes), so a fixed pool starves plain requests behind a few watches; this
// one starts a worker whenever none is idle, up to a high bound, keeps idle ones for reuse,
// and lets a worker beyond the first few go once it has been idle for a while, so that a
// burst of connections does not leave its threads behind for the rest of the run.
class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  explicit ElasticTaskQueue(std::size_t maxWorkers = 4096, std::size_t keptWorkers = 8,
                            std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~ElasticTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // Workers alive now, busy or idle.
  std::size_t Workers();

 private:
  using WorkerList = std::list<std::jthread>;
  void work(WorkerList::iterator self);
  // Joins the workers that have left; their threads have ended or are about to.
  void joinRetired();

  kube::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ KUBE_GUARDED_BY(mu_);
  WorkerList workers_ KUBE_GUARDED_BY(mu_);
  WorkerList retired_ KUBE_GUARDED_BY(mu_);
  std::size_t idle_ KUBE_GUARDED_BY(mu_) = 0;
  std::size_t max_workers_;
  std::size_t kept_workers_;
  std::chrono::milliseconds idle_timeout_;
  bool stopping_ KUBE_GUARDED_BY(mu_) = false;
};

}  // namespace kube::sim
