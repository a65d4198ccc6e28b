#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace kube::sim {

// The HTTP server's worker pool. Every open connection holds a worker for its whole life
// (a watch for minutes), so a fixed pool starves plain requests behind a few watches; this
// one starts a worker whenever none is idle, up to a high bound, and keeps idle ones for reuse.
class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  explicit ElasticTaskQueue(std::size_t maxWorkers = 4096);
  ~ElasticTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::jthread> workers_;
  std::size_t idle_ = 0;
  std::size_t maxWorkers_;
  bool stopping_ = false;
};

}  // namespace kube::sim
