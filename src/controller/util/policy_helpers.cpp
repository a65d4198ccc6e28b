#include "controller/util/policy_helpers.h"

#include "apis/domain.h"
#include "kube/core/codec.h"

namespace rulewarden::util {

std::string ManagedLabelKey() { return apis::APIDomainKey("crd-type"); }

void PruneNilField(kube::Json& object, kube::FieldPath path) {
  if (path.size() == 0) return;
  kube::Json* current = &object;
  std::size_t index = 0;
  for (auto field : path) {
    if (!current->is_object()) return;
    auto it = current->find(field);
    if (it == current->end()) return;
    if (++index == path.size()) {
      if (it->is_null()) current->erase(it);
      return;
    }
    current = &*it;
  }
}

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

bool EqualOwnerReference(const std::vector<kube::OwnerReference>& a,
                         const std::vector<kube::OwnerReference>& b) {
  if (a.size() != 1 || b.size() != 1) return false;
  const auto& x = a.front();
  const auto& y = b.front();
  return x.kind == y.kind && x.apiVersion == y.apiVersion && x.name == y.name &&
         x.controller == y.controller && x.blockOwnerDeletion == y.blockOwnerDeletion;
}

bool EqualOwnerReference(const kube::Json& a, const kube::Json& b) {
  auto x = kube::Decode<std::vector<kube::OwnerReference>>(a);
  auto y = kube::Decode<std::vector<kube::OwnerReference>>(b);
  return x && y && EqualOwnerReference(*x, *y);
}

}  // namespace rulewarden::util
