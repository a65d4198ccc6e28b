#include "elastic_task_queue.h"

namespace kube::sim {

ElasticTaskQueue::ElasticTaskQueue(std::size_t maxWorkers) : maxWorkers_(maxWorkers) {}

ElasticTaskQueue::~ElasticTaskQueue() { shutdown(); }

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(fn));
  if (idle_ < jobs_.size() && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
}

void ElasticTaskQueue::shutdown() {
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers) w.join();
}

void ElasticTaskQueue::work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace kube::sim
