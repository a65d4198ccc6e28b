/*
 * Connects the informer cache to the tallies behind the operator gauges. Register takes the
 * leases, then adds an observer to the cache; the observer puts a handler on each informer it is
 * told of, and the handler passes object events to the shared Tallies, which do the counting under
 * their own lock. The detach gauge takes no part in this: a collect hook sets it from the detach
 * lock.
 */
#include "opsmetrics/operator_metrics.h"

#include <map>
#include <string>

#include <prometheus/gauge.h>

#include "apis/domain.h"
#include "opsmetrics/families.h"
#include "opsmetrics/tallies.h"

namespace rulewarden::opsmetrics {

namespace {

// Passes one informer's events to the tallies.
class KindHandler : public kube::ResourceEventHandler {
 public:
  KindHandler(std::shared_ptr<Tallies> tallies, const kube::Informer& informer)
      : tallies_(std::move(tallies)), informer_(informer) {}

  void OnAdd(const kube::ObjectPtr& object) override {
    if (object) tallies_->Add(informer_, *object);
  }
  void OnUpdate(const kube::ObjectPtr& old_object, const kube::ObjectPtr& new_object) override {
    if (old_object && new_object) tallies_->Update(informer_, *old_object, *new_object);
  }
  void OnDelete(const kube::ObjectPtr& object) override {
    if (object) tallies_->Remove(informer_, *object);
  }

 private:
  std::shared_ptr<Tallies> tallies_;
  const kube::Informer& informer_;
};

// Puts a handler on every informer of the cache as it arrives and takes it off, with the
// informer's share of the series, as it leaves. The cache calls it one call at a time.
class CacheObserver : public kube::InformerObserver {
 public:
  CacheObserver(std::shared_ptr<Tallies> tallies, kube::log::Logger logger)
      : tallies_(std::move(tallies)), logger_(std::move(logger)) {}

  void InformerAdded(kube::Informer& informer) override {
    if (handlers_.contains(&informer)) return;
    // Tracked before the handler goes on: the tallies drop events of an informer they do not know,
    // so objects delivered with the registration would be missing from the counts.
    tallies_->Track(informer);
    handlers_[&informer] = informer.AddEventHandler(std::make_shared<KindHandler>(tallies_, informer));
    logger_.V(1).Info("counting cached kind", "gvk", informer.GVK().String());
  }

  void InformerRemoved(kube::Informer& informer) override {
    auto it = handlers_.find(&informer);
    if (it == handlers_.end()) return;  // one it was never told of
    informer.RemoveEventHandler(it->second);
    handlers_.erase(it);
    tallies_->Forget(informer);
  }

 private:
  std::shared_ptr<Tallies> tallies_;
  kube::log::Logger logger_;
  std::map<const kube::Informer*, std::uint64_t> handlers_;
};

std::vector<kube::GroupVersionKind> leasedKinds() {
  const std::string intents = std::string(apis::kIntentsGroup);
  std::vector<kube::GroupVersionKind> kinds;
  // RoleOf compares only group and kind, so the version here picks what is leased, not what is
  // counted.
  for (const auto& kind : IntentKinds()) kinds.push_back({intents, "v1alpha1", kind});
  kinds.push_back({std::string(apis::kInsightGroup), "v1alpha1", "OpaViolation"});
  return kinds;
}

}  // namespace

OperatorMetrics::OperatorMetrics(kube::InformerCache& cache) : cache_(cache), tallies_(std::make_shared<Tallies>()) {}

OperatorMetrics::~OperatorMetrics() {
  // Still 0 when Register gave up on a lease before adding the observer.
  if (observer_id_ != 0) cache_.RemoveInformerObserver(observer_id_);
  // Handlers and observers may share the tallies beyond this point; once closed, the tallies
  // ignore further events.
  tallies_->Close();
  // The hook holds a reference to the gauge, so it goes before the gauge is removed. Add below
  // returns the series Register made, or a new one if it never got that far.
  detach_hook_ = {};
  prometheus::Family<prometheus::Gauge>& blocked = Families().detach_blocked;
  blocked.Remove(&blocked.Add({}));
}

kube::Result<std::unique_ptr<OperatorMetrics>> Register(kube::InformerCache& cache,
                                                        const detachconfig::DetachLock& detach_lock,
                                                        const kube::log::Logger& logger) {
  std::unique_ptr<OperatorMetrics> metrics(new OperatorMetrics(cache));
  for (const auto& gvk : leasedKinds()) {
    metrics->leases_.push_back(KUBE_TRY_WRAP(cache.AcquireInformer(gvk), "caching " + gvk.kind + " for metrics"));
  }
  metrics->observer_id_ =
      cache.AddInformerObserver(std::make_shared<CacheObserver>(metrics->tallies_, logger.WithName("opsmetrics")));
  prometheus::Gauge& blocked = Families().detach_blocked.Add({});
  // The lock is captured by reference and read at each collection, so it must outlive the returned
  // object.
  metrics->detach_hook_ =
      kube::metrics::CollectHook([&blocked, &detach_lock] { blocked.Set(detach_lock.IsLocked() ? 1 : 0); });
  return metrics;
}

kube::Result<std::unique_ptr<OperatorMetrics>> Register(kube::Manager& manager,
                                                        const detachconfig::DetachLock& detach_lock,
                                                        const kube::log::Logger& logger) {
  return Register(manager.GetCache(), detach_lock, logger);
}

}  // namespace rulewarden::opsmetrics
