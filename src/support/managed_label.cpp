#include "support/managed_label.h"

#include "apis/domain.h"

namespace rulewarden::support {

std::string ManagedLabelKey() { return apis::APIDomainKey("crd-type"); }

OptionalStringMap CloneMap(const OptionalStringMap& labels) { return labels; }

kube::StringMap AddZeltManagedLabel(OptionalStringMap labels) {
  kube::StringMap out = labels ? std::move(*labels) : kube::StringMap{};
  out[ManagedLabelKey()] = kManagedLabelValue;
  return out;
}

OptionalStringMap RemoveZeltCRDTypeLabel(OptionalStringMap labels) {
  if (labels) labels->erase(ManagedLabelKey());
  return labels;
}

}  // namespace rulewarden::support
