/*
 * Builds the label maps of managed objects, with the marker's key coming from one function so that
 * adding and removing it cannot disagree.
 */
#include "support/managed_label.h"

#include "apis/domain.h"
#include "kube/core/object.h"

namespace rulewarden::support {

std::string ManagedLabelKey() { return apis::APIDomainKey("crd-type"); }

OptionalStringMap CloneMap(const OptionalStringMap& labels) { return labels; }

kube::StringMap AddZeltManagedLabel(OptionalStringMap labels) {
  kube::StringMap out = labels ? std::move(*labels) : kube::StringMap{};
  out[ManagedLabelKey()] = kManagedLabelValue;
  return out;
}

kube::Status MergeIntentLabels(const kube::StringMap& intent_labels, kube::Json& obj) {
  OptionalStringMap labels;
  // Both a failed read and an absent map leave labels unset, so the merge then starts from an
  // empty map.
  if (auto own = kube::NestedStringMap(obj, {"metadata", "labels"}); own && *own) labels = **own;
  if (!labels) labels.emplace();
  // The marker goes in after this loop, so an intent label under the same key cannot replace it.
  for (const auto& [key, value] : intent_labels) (*labels)[key] = value;
  return kube::SetNestedField(obj, kube::Json(AddZeltManagedLabel(std::move(labels))), {"metadata", "labels"});
}

OptionalStringMap RemoveZeltCRDTypeLabel(OptionalStringMap labels) {
  if (labels) labels->erase(ManagedLabelKey());
  return labels;
}

}  // namespace rulewarden::support
