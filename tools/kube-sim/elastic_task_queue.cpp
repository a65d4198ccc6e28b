#include "elastic_task_queue.h"

namespace kube::sim {

ElasticTaskQueue::ElasticTaskQueue(std::size_t maxWorkers, std::size_t keptWorkers,
                                   std::chrono::milliseconds idleTimeout)
    : max_workers_(maxWorkers), kept_workers_(keptWorkers), idle_timeout_(idleTimeout) {}

ElasticTaskQueue::~ElasticTaskQueue() { shutdown(); }

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
  joinRetired();
  kube::MutexLock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(fn));
  if (idle_ < jobs_.size() && workers_.size() < max_workers_) {
    // The worker needs its own place in the list to leave it; it cannot look before this
    // lock is released, by which time the place holds its thread.
    auto self = workers_.emplace(workers_.end());
    *self = std::jthread([this, self] { work(self); });
  } else {
    cv_.notify_one();
  }
}

void ElasticTaskQueue::shutdown() {
  WorkerList workers;
  {
    kube::MutexLock lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers) w.join();
  joinRetired();
}

std::size_t ElasticTaskQueue::Workers() {
  joinRetired();
  kube::MutexLock lock(mu_);
  return workers_.size();
}

void ElasticTaskQueue::joinRetired() {
  WorkerList retired;
  {
    kube::MutexLock lock(mu_);
    retired.swap(retired_);
  }
  for (auto& w : retired) w.join();
}

void ElasticTaskQueue::work(WorkerList::iterator self) {
  kube::MutexLock lock(mu_);
  while (true) {
    ++idle_;
    const bool woken =
        cv_.wait_for(lock.native(), idle_timeout_, [&]() KUBE_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_ && jobs_.empty()) return;
    if (!woken) {
      if (workers_.size() <= kept_workers_) continue;
      // Handed to the list of the retired, whom the next caller joins.
      retired_.splice(retired_.end(), workers_, self);
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kube::sim
