#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/controller/request.h"
#include "kube/controller/runnable.h"
#include "kube/controller/source.h"
#include "kube/controller/workqueue/rate_limiting_queue.h"
#include "kube/core/thread_annotations.h"
#include "kube/log/logger.h"
#include "kube/metrics/controller_metrics.h"

namespace kube {

// What a reconcile asks of the controller besides success or failure.
struct ReconcileResult {
  bool requeue = false;                                     // again, with the rate-limited back-off
  Clock::duration requeue_after = Clock::duration::zero();  // again after this long
};

// Brings the object named by a request to its desired state. An error makes the controller
// retry the request with per-request exponential back-off.
class Reconciler {
 public:
  virtual ~Reconciler() = default;
  virtual Result<ReconcileResult> Reconcile(const Context& ctx, const Request& request) = 0;
};

struct ControllerOptions {
  int max_concurrent_reconciles = 1;
  std::chrono::seconds cache_sync_timeout{120};
  // The default is the controller limiter: max(5 ms..1000 s per item, 10 qps burst 100).
  std::unique_ptr<RateLimiter<Request>> rate_limiter;
};

// Runs a reconciler on the requests its sources produce. Requests of the same object never
// run at once; a reconcile that throws counts as failed and is retried, the worker lives on.
class Controller : public Runnable {
 public:
  Controller(std::string name, std::shared_ptr<Reconciler> reconciler, ControllerOptions options, log::Logger logger);
  ~Controller() override;

  const std::string& Name() const { return name_; }
  // Adds a source; one added to a running controller starts at once.
  Status Watch(std::unique_ptr<Source> source);
  // Starts the sources, waits for their sync, runs the workers until ctx is done, then
  // stops the sources, lets running reconciles finish and returns.
  Status Start(const Context& ctx) override;

  RequestQueue& Queue() { return *queue_; }

 private:
  void worker(const Context& ctx);
  void reconcileOne(const Context& ctx, const Request& request);

  std::string name_;
  std::shared_ptr<Reconciler> reconciler_;
  int workers_;
  std::chrono::seconds cache_sync_timeout_;
  log::Logger logger_;
  metrics::ControllerMetrics metrics_;
  std::unique_ptr<RequestQueue> queue_;

  Mutex mu_;
  std::vector<std::unique_ptr<Source>> sources_ KUBE_GUARDED_BY(mu_);
  std::optional<Context> run_ctx_ KUBE_GUARDED_BY(mu_);
  bool started_ KUBE_GUARDED_BY(mu_) = false;
};

}  // namespace kube
