#pragma once

#include <cassert>

#include "kube/controller/request.h"
#include "kube/controller/workqueue/delaying_queue.h"
#include "kube/controller/workqueue/rate_limiters.h"

namespace kube {

// A DelayingQueue whose retries are paced by a RateLimiter: the queue of a controller.
// A failed item goes back with AddRateLimited; a finished one is forgotten with Forget so
// that its next failure starts from the shortest wait again.
template <class T>
class RateLimitingQueue : public DelayingQueue<T> {
 public:
  explicit RateLimitingQueue(std::unique_ptr<RateLimiter<T>> limiter, QueueOptions options = {})
      : DelayingQueue<T>(std::move(options)), limiter_(std::move(limiter)) {
    assert(limiter_ != nullptr);
  }

  void AddRateLimited(const T& item) { this->AddAfter(item, limiter_->When(item)); }
  void Forget(const T& item) { limiter_->Forget(item); }
  int NumRequeues(const T& item) const { return limiter_->NumRequeues(item); }

 private:
  std::unique_ptr<RateLimiter<T>> limiter_;
};

extern template class WorkQueue<Request>;
extern template class DelayingQueue<Request>;
extern template class RateLimitingQueue<Request>;

// The queue of reconcile requests every controller runs on.
using RequestQueue = RateLimitingQueue<Request>;

}  // namespace kube
