/*
 * Registers the controller_runtime metric families once per process and ties each
 * ControllerMetrics to the series of its controller. The constructor looks up the series by label
 * and keeps pointers to them, so the recording methods update a series without another lookup. The
 * families own the series, which is why copies of an object, or two objects built with the same
 * controller name, add to the same numbers.
 */
#include "kube/metrics/controller_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "kube/metrics/registry.h"

namespace kube::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The registry owns the families and Register hands back references, so this struct must not
// outlive the registry.
struct Families {
  // Has a second label, result, so a controller owns four series here and its total is their sum.
  prometheus::Family<prometheus::Counter>& total = BuildCounter()
                                                       .Name("controller_runtime_reconcile_total")
                                                       .Help("Total number of reconciliations per controller")
                                                       .Register(Registry());
  prometheus::Family<prometheus::Counter>& errors = BuildCounter()
                                                        .Name("controller_runtime_reconcile_errors_total")
                                                        .Help("Total number of reconciliation errors per controller")
                                                        .Register(Registry());
  prometheus::Family<prometheus::Counter>& terminal_errors =
      BuildCounter()
          .Name("controller_runtime_terminal_reconcile_errors_total")
          .Help("Total number of terminal reconciliation errors per controller")
          .Register(Registry());
  prometheus::Family<prometheus::Counter>& panics =
      BuildCounter()
          .Name("controller_runtime_reconcile_panics_total")
          .Help("Total number of reconciliations that crashed, per controller")
          .Register(Registry());
  prometheus::Family<prometheus::Counter>& timeouts =
      BuildCounter()
          .Name("controller_runtime_reconcile_timeouts_total")
          .Help("Total number of reconciliations that ran out of time, per controller")
          .Register(Registry());
  prometheus::Family<prometheus::Histogram>& time = BuildHistogram()
                                                        .Name("controller_runtime_reconcile_time_seconds")
                                                        .Help("Length of time per reconciliation per controller")
                                                        .Register(Registry());
  prometheus::Family<prometheus::Gauge>& active_workers =
      BuildGauge()
          .Name("controller_runtime_active_workers")
          .Help("Number of workers currently reconciling, per controller")
          .Register(Registry());
  prometheus::Family<prometheus::Gauge>& max_concurrent =
      BuildGauge()
          .Name("controller_runtime_max_concurrent_reconciles")
          .Help("Maximum number of concurrent reconciles per controller")
          .Register(Registry());
};

// The static is initialised on first use, by one thread only, so each family is registered once.
// Registry() is called during that initialisation, so the registry is complete before this object
// and is destroyed after it.
Families& families() {
  static Families instance;
  return instance;
}

// The bounds dashboards for controller-runtime are drawn with: fine below a second, coarse
// up to a minute.
const prometheus::Histogram::BucketBoundaries& reconcileBuckets() {
  // Bounds are inclusive upper limits in seconds and must stay in ascending order. A run of 0.27 s
  // lands in the 0.3 bucket; one of 75 s exceeds the last bound and is counted only in the
  // implicit +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries buckets{
      0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.25, 1.5,
      1.75,  2.0,  2.5,   3.0,  3.5, 4.0,  4.5, 5,    6,   7,    8,   9,    10,  15,  20,  25,  30,  40,  50,   60};
  return buckets;
}

}  // namespace

ControllerMetrics::ControllerMetrics(const std::string& controller) {
  Families& f = families();
  // Taking the address is sound because a family keeps a series in place while others are added.
  auto result = [&](const char* value) { return &f.total.Add({{"controller", controller}, {"result", value}}); };
  // Family::Add creates each series at zero, or returns it when it already exists.
  total_success_ = result("success");
  total_error_ = result("error");
  total_requeue_ = result("requeue");
  total_requeue_after_ = result("requeue_after");
  const prometheus::Labels labels{{"controller", controller}};
  errors_ = &f.errors.Add(labels);
  terminal_errors_ = &f.terminal_errors.Add(labels);
  panics_ = &f.panics.Add(labels);
  timeouts_ = &f.timeouts.Add(labels);
  // Bounds belong to a series, not to its family. Passing the same ones for every controller keeps
  // their histograms comparable and lets queries add them up.
  reconcile_time_ = &f.time.Add(labels, reconcileBuckets());
  active_workers_ = &f.active_workers.Add(labels);
  max_concurrent_ = &f.max_concurrent.Add(labels);
}

// Adds to exactly one of the four result series. There is no default case, so a compiler can warn
// when an enumerator is added without a counter.
void ControllerMetrics::RecordReconcile(ReconcileResult result) {
  switch (result) {
    case ReconcileResult::Success:
      total_success_->Increment();
      break;
    case ReconcileResult::Error:
      total_error_->Increment();
      break;
    case ReconcileResult::Requeue:
      total_requeue_->Increment();
      break;
    case ReconcileResult::RequeueAfter:
      total_requeue_after_->Increment();
      break;
  }
}

// Independent of the result="error" series: RecordReconcile does not touch this counter and this
// method does not touch that series, so a caller wanting both must call both. The same holds for
// the terminal error, panic and timeout counters below.
void ControllerMetrics::RecordError() { errors_->Increment(); }
void ControllerMetrics::RecordTerminalError() { terminal_errors_->Increment(); }
void ControllerMetrics::RecordPanic() { panics_->Increment(); }
void ControllerMetrics::RecordTimeout() { timeouts_->Increment(); }

// The parameter type counts in seconds, the unit in the metric's name, and other durations convert
// on the way in: 250 ms is observed as 0.25.
void ControllerMetrics::ObserveReconcileTime(std::chrono::duration<double> elapsed) {
  reconcile_time_->Observe(elapsed.count());
}

// Takes a change, not a total, so workers can report without knowing the current count.
void ControllerMetrics::AddActiveWorkers(int delta) { active_workers_->Increment(delta); }

// Overwrites the gauge, so the last call wins.
void ControllerMetrics::SetMaxConcurrentReconciles(int workers) { max_concurrent_->Set(workers); }

}  // namespace kube::metrics
