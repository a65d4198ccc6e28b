/*
 * Turns the events of a work queue into Prometheus series. Seven families are registered once for
 * the process, and each metrics object picks its own series out of them by queue name when it is
 * built, so that an event costs no label lookup. Event calls change counters, histograms and the
 * depth gauge directly; the two gauges for work in progress are instead set from the queue's probe
 * at each collection.
 */
#include "kube/metrics/workqueue_metrics.h"

#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "kube/metrics/registry.h"

namespace kube::metrics {
namespace {

// 10 ns to 1000 s in decades, the buckets dashboards built for controller-runtime expect.
prometheus::Histogram::BucketBoundaries durationBuckets() {
  prometheus::Histogram::BucketBoundaries buckets;
  // 10e-9 is 1e-8, so the twelve bounds run from 1e-8 to 1e3; anything slower lands in the
  // histogram's implicit +Inf bucket.
  double bound = 10e-9;
  for (int i = 0; i < 12; ++i, bound *= 10) buckets.push_back(bound);
  return buckets;
}

struct Families {
  prometheus::Family<prometheus::Gauge>& depth =
      prometheus::BuildGauge().Name("workqueue_depth").Help("Current depth of the work queue").Register(Registry());
  prometheus::Family<prometheus::Counter>& adds = prometheus::BuildCounter()
                                                      .Name("workqueue_adds_total")
                                                      .Help("Total number of adds handled by the work queue")
                                                      .Register(Registry());
  prometheus::Family<prometheus::Histogram>& latency =
      prometheus::BuildHistogram()
          .Name("workqueue_queue_duration_seconds")
          .Help("How long in seconds an item waits in the work queue before a worker takes it")
          .Register(Registry());
  prometheus::Family<prometheus::Histogram>& work_duration =
      prometheus::BuildHistogram()
          .Name("workqueue_work_duration_seconds")
          .Help("How long in seconds processing an item from the work queue takes")
          .Register(Registry());
  prometheus::Family<prometheus::Gauge>& unfinished =
      prometheus::BuildGauge()
          .Name("workqueue_unfinished_work_seconds")
          .Help(
              "Seconds of work in progress not yet observed by work_duration; a steady "
              "rise shows stuck workers")
          .Register(Registry());
  prometheus::Family<prometheus::Gauge>& longest =
      prometheus::BuildGauge()
          .Name("workqueue_longest_running_processor_seconds")
          .Help("How many seconds the longest running worker of the queue has been busy")
          .Register(Registry());
  prometheus::Family<prometheus::Counter>& retries = prometheus::BuildCounter()
                                                         .Name("workqueue_retries_total")
                                                         .Help("Total number of retries handled by the work queue")
                                                         .Register(Registry());
};

Families& families() {
  // C++ runs this initialisation once even when threads race here; all queues share the result.
  static Families instance;
  return instance;
}

class PrometheusQueueMetrics final : public QueueMetrics {
 public:
  explicit PrometheusQueueMetrics(const std::string& name) {
    Families& f = families();
    // Two objects built with the same name share their series, because Add returns the existing
    // one: events add up, while the probed gauges keep whichever value was set last.
    const prometheus::Labels labels{{"name", name}, {"controller", name}};
    depth_ = &f.depth.Add(labels);
    adds_ = &f.adds.Add(labels);
    latency_ = &f.latency.Add(labels, durationBuckets());
    work_duration_ = &f.work_duration.Add(labels, durationBuckets());
    unfinished_ = &f.unfinished.Add(labels);
    longest_ = &f.longest.Add(labels);
    retries_ = &f.retries.Add(labels);
  }

  void Added() override {
    adds_->Increment();
    depth_->Increment();
  }
  void Started(double queued_seconds) override {
    // Depth falls when a worker takes the item, not when it finishes: after three adds and one
    // start it reads 2.
    depth_->Decrement();
    latency_->Observe(queued_seconds);
  }
  void Finished(double work_seconds) override { work_duration_->Observe(work_seconds); }
  void Retried() override { retries_->Increment(); }

  void SetInProgressProbe(std::function<InProgress()> probe) override {
    // The lambda uses this and the gauges, so the hook must not outlive the object. One probe call
    // feeds both gauges, so they describe the same moment.
    hook_ = CollectHook([this, probe = std::move(probe)] {
      InProgress now = probe();
      unfinished_->Set(now.unfinished_seconds);
      longest_->Set(now.longest_running_seconds);
    });
  }

 private:
  // Owned by the families, so destroying this object leaves its series in the registry.
  prometheus::Gauge* depth_;
  prometheus::Counter* adds_;
  prometheus::Histogram* latency_;
  prometheus::Histogram* work_duration_;
  prometheus::Gauge* unfinished_;
  prometheus::Gauge* longest_;
  prometheus::Counter* retries_;
  CollectHook hook_;  // last, so that it is dropped before the rest
};

}  // namespace

std::unique_ptr<QueueMetrics> NewWorkqueueMetrics(const std::string& name) {
  return std::make_unique<PrometheusQueueMetrics>(name);
}

}  // namespace kube::metrics
