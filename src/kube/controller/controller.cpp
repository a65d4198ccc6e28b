/*
 * Drives a reconciler from a rate-limited queue that sources fill. Start launches the sources,
 * waits for their sync, then runs the workers until the context ends; each worker takes a request,
 * reconciles it and lets the outcome decide whether and when it returns to the queue. mu_ guards
 * the source list and run_ctx_, whose presence tells Watch that a new source must be started at
 * once.
 */
#include "kube/controller/controller.h"

#include <exception>

#include <fmt/format.h>

#include "kube/metrics/workqueue_metrics.h"

namespace kube {

// name_ must stay declared before logger_ and metrics_, which are initialized from it after the
// parameter has been moved away. A worker count below 1 becomes 1.
Controller::Controller(std::string name, std::shared_ptr<Reconciler> reconciler, ControllerOptions options,
                       log::Logger logger)
    : name_(std::move(name)),
      reconciler_(std::move(reconciler)),
      workers_(std::max(1, options.max_concurrent_reconciles)),
      cache_sync_timeout_(options.cache_sync_timeout),
      logger_(logger.WithValues("controller", name_)),
      metrics_(name_) {
  QueueOptions queue_options;
  queue_options.metrics = metrics::NewWorkqueueMetrics(name_);
  auto limiter = options.rate_limiter ? std::move(options.rate_limiter) : DefaultControllerRateLimiter<Request>();
  queue_ = std::make_unique<RequestQueue>(std::move(limiter), std::move(queue_options));
  metrics_.SetMaxConcurrentReconciles(workers_);
}

Controller::~Controller() {
  queue_->ShutDown();
  for (auto& source : sources_) source->Stop();
}

Status Controller::Watch(std::unique_ptr<Source> source) {
  MutexLock lock(mu_);
  // A source that fails to start is not stored. Before Start has run, the source is only stored
  // and Start launches it.
  if (run_ctx_) KUBE_TRY_VOID(source->Start(*run_ctx_, *queue_));
  sources_.push_back(std::move(source));
  return {};
}

Status Controller::Start(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (started_) return Fail(fmt::format("controller {} was started more than once", name_));
    // Never reset, so a controller cannot be started again, even after a clean stop.
    started_ = true;
    run_ctx_ = ctx;
    for (auto& source : sources_) {
      if (auto started = source->Start(ctx, *queue_); !started) {
        run_ctx_.reset();
        // Stopped before it ran: the cache may be gone already, which is no failure.
        if (ctx.Done()) return {};
        return Fail(Wrap(started.error(), "starting source of controller " + name_));
      }
    }
  }
  logger_.Info("Starting Controller");
  {
    auto [sync_ctx, cancel] = WithTimeout(ctx, cache_sync_timeout_);
    ScopedCancel release(cancel);
    std::vector<Source*> sources;
    {
      MutexLock lock(mu_);
      // The pointers are copied so that the wait runs without mu_ and Watch is not blocked. They
      // stay valid when sources_ grows, since each source is owned through its own unique_ptr and
      // none is removed.
      for (auto& s : sources_) sources.push_back(s.get());
    }
    for (Source* source : sources) {
      if (!source->WaitForSync(sync_ctx)) {
        // Shutdown during the wait is not a timeout: the code goes on, ctx.Wait() returns at once
        // and the normal stop sequence follows.
        if (ctx.Done()) break;
        queue_->ShutDown();
        return Fail(Error(fmt::format("timed out waiting for cache to be synced for controller {}", name_),
                          ErrorKind::Timeout));
      }
    }
  }
  logger_.Info("Starting workers", "worker count", workers_);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < workers_; ++i) workers.emplace_back([this, &ctx] { worker(ctx); });
    ctx.Wait();
    logger_.Info("Shutdown signal received, waiting for all workers to finish");
    // Must come before the scope ends: the jthread destructors join, and a worker blocked in Get
    // has to be released first.
    queue_->ShutDown();
  }  // joins the workers
  MutexLock lock(mu_);
  for (auto& source : sources_) source->Stop();
  run_ctx_.reset();
  logger_.Info("All workers finished");
  return {};
}

void Controller::worker(const Context& ctx) {
  while (auto request = queue_->Get(ctx)) {
    metrics_.AddActiveWorkers(1);
    reconcileOne(ctx, *request);
    metrics_.AddActiveWorkers(-1);
    // Called after reconcileOne has made its requeue decision, so the request still counts as in
    // progress until then.
    queue_->Done(*request);
  }
}

void Controller::reconcileOne(const Context& ctx, const Request& request) {
  auto started = Clock::now();
  Result<ReconcileResult> result = ReconcileResult{};
  try {
    result = reconciler_->Reconcile(ctx, request);
  } catch (const std::exception& e) {
    metrics_.RecordPanic();
    result = Fail(fmt::format("panic: {} [recovered]", e.what()));
  } catch (...) {
    metrics_.RecordPanic();
    result = Fail("panic: unknown exception [recovered]");
  }
  metrics_.ObserveReconcileTime(Clock::now() - started);

  if (!result) {
    // No Forget here, so the request's failure history is kept and repeated errors back off
    // further.
    queue_->AddRateLimited(request);
    metrics_.RecordReconcile(metrics::ReconcileResult::Error);
    metrics_.RecordError();
    if (!ctx.Done()) {
      logger_.Error(result.error(), "Reconciler error", "namespace", request.namespace_, "name", request.name);
    }
  } else if (result->requeue_after > Clock::duration::zero()) {
    // Forget clears the back-off, as the delay was chosen by the reconciler. This branch comes
    // first, so with requeue set and requeue_after of 30 s the request returns after 30 s, not by
    // the limiter.
    queue_->Forget(request);
    queue_->AddAfter(request, result->requeue_after);
    metrics_.RecordReconcile(metrics::ReconcileResult::RequeueAfter);
  } else if (result->requeue) {
    queue_->AddRateLimited(request);
    metrics_.RecordReconcile(metrics::ReconcileResult::Requeue);
  } else {
    queue_->Forget(request);
    metrics_.RecordReconcile(metrics::ReconcileResult::Success);
  }
}

}  // namespace kube
