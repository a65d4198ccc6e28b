/*
 * Registers the operator's four gauge families on the first call and hands out the same references
 * afterwards. Registering a family creates no series: the tallies add theirs as objects are
 * counted, and the detach gauge is added when the operator metrics start.
 */
#include "opsmetrics/families.h"

#include "kube/metrics/registry.h"

namespace rulewarden::opsmetrics {

GaugeFamilies& Families() {
  // The members are references, so each must be bound here, and the designated initialisers must
  // keep the declaration order of the struct.
  static GaugeFamilies instance{
      .intents = prometheus::BuildGauge()
                     .Name("rulewarden_intents")
                     .Help("Intents in the cache, by kind and computed state (Pending: none computed yet)")
                     .Register(kube::metrics::Registry()),
      .managed_objects = prometheus::BuildGauge()
                             .Name("rulewarden_managed_objects")
                             .Help("Cached objects controlled by an intent, by kind")
                             .Register(kube::metrics::Registry()),
      .violation_entries = prometheus::BuildGauge()
                               .Name("rulewarden_violation_entries")
                               .Help("Entries of all OpaViolations, by policy definition and enforcement action")
                               .Register(kube::metrics::Registry()),
      .detach_blocked = prometheus::BuildGauge()
                            .Name("rulewarden_detach_blocked")
                            .Help("1 while the detach gate holds the intent controllers back, else 0")
                            .Register(kube::metrics::Registry()),
  };
  return instance;
}

}  // namespace rulewarden::opsmetrics
