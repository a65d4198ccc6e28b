#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "controller/detachconfig/detach_lock.h"
#include "kube/cache/informer_cache.h"
#include "kube/controller/manager.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"
#include "kube/metrics/registry.h"

namespace rulewarden::opsmetrics {

class Tallies;

// The operator's own series beside controller-runtime's, in the process registry:
//   rulewarden_intents{kind,state}, rulewarden_managed_objects{kind},
//   rulewarden_violation_entries{policy_definition,enforcement_action} and
//   rulewarden_detach_blocked.
// The first three follow the shared cache's events, on every informer it holds and each one
// it gains later (a constraint kind the watch manager starts), so they cost no API request
// and a scrape does not walk the cache; the gate is read at each scrape. While it lives it
// holds leases on the intent kinds and OpaViolation, so that those are counted even before
// a controller reads them. One at a time per process; the cache must outlive it.
// Destruction removes every series it made.
class OperatorMetrics {
 public:
  ~OperatorMetrics();
  OperatorMetrics(const OperatorMetrics&) = delete;
  OperatorMetrics& operator=(const OperatorMetrics&) = delete;

 private:
  friend kube::Result<std::unique_ptr<OperatorMetrics>> Register(kube::InformerCache&, const detachconfig::DetachLock&,
                                                                 const kube::log::Logger&);
  explicit OperatorMetrics(kube::InformerCache& cache);

  kube::InformerCache& cache_;
  std::shared_ptr<Tallies> tallies_;
  std::vector<kube::InformerLease> leases_;
  std::uint64_t observer_id_ = 0;
  kube::metrics::CollectHook detach_hook_;
};

// Starts the operator series over the cache; fails when a kind it holds a lease on cannot
// be cached (its CRD is missing).
kube::Result<std::unique_ptr<OperatorMetrics>> Register(kube::InformerCache& cache,
                                                        const detachconfig::DetachLock& detach_lock,
                                                        const kube::log::Logger& logger);

// The same over the manager's cache.
kube::Result<std::unique_ptr<OperatorMetrics>> Register(kube::Manager& manager,
                                                        const detachconfig::DetachLock& detach_lock,
                                                        const kube::log::Logger& logger);

}  // namespace rulewarden::opsmetrics
