#include "kube/controller/workqueue/rate_limiting_queue.h"

namespace kube {

// Compiled once here rather than in every user of the request queue.
template class WorkQueue<Request>;
template class DelayingQueue<Request>;
template class RateLimitingQueue<Request>;

}  // namespace kube
