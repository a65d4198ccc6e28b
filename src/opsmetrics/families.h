#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>

namespace rulewarden::opsmetrics {

// The operator's gauge families in the process registry, registered on first use.
struct GaugeFamilies {
  prometheus::Family<prometheus::Gauge>& intents;
  prometheus::Family<prometheus::Gauge>& managed_objects;
  prometheus::Family<prometheus::Gauge>& violation_entries;
  prometheus::Family<prometheus::Gauge>& detach_blocked;
};

GaugeFamilies& Families();

}  // namespace rulewarden::opsmetrics
