#pragma once

#include <chrono>
#include <string>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace kube::metrics {

// How a reconcile ended, the "result" label of controller_runtime_reconcile_total.
enum class ReconcileResult { Success, Error, Requeue, RequeueAfter };

// The controller_runtime_* series of one controller, labelled controller = its name, in the
// process registry. Construction sets every counter of the controller to zero so that rates
// and alerts work before the first reconcile. Cheap to copy; thread-safe.
class ControllerMetrics {
 public:
  explicit ControllerMetrics(const std::string& controller);

  void RecordReconcile(ReconcileResult result);
  void RecordError();          // reconcile_errors_total
  void RecordTerminalError();  // terminal_reconcile_errors_total
  void RecordPanic();          // reconcile_panics_total
  void RecordTimeout();        // reconcile_timeouts_total
  void ObserveReconcileTime(std::chrono::duration<double> elapsed);
  void AddActiveWorkers(int delta);
  void SetMaxConcurrentReconciles(int workers);

 private:
  prometheus::Counter* total_success_;
  prometheus::Counter* total_error_;
  prometheus::Counter* total_requeue_;
  prometheus::Counter* total_requeue_after_;
  prometheus::Counter* errors_;
  prometheus::Counter* terminal_errors_;
  prometheus::Counter* panics_;
  prometheus::Counter* timeouts_;
  prometheus::Histogram* reconcile_time_;
  prometheus::Gauge* active_workers_;
  prometheus::Gauge* max_concurrent_;
};

}  // namespace kube::metrics
