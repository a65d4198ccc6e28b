#include "support/owner_reference.h"

#include "kube/core/codec.h"

namespace rulewarden::support {

bool EqualOwnerReference(const std::vector<kube::OwnerReference>& a, const std::vector<kube::OwnerReference>& b) {
  if (a.size() != 1 || b.size() != 1) return false;
  const auto& x = a.front();
  const auto& y = b.front();
  return x.kind == y.kind && x.apiVersion == y.apiVersion && x.name == y.name && x.controller == y.controller &&
         x.blockOwnerDeletion == y.blockOwnerDeletion;
}

bool EqualOwnerReference(const kube::Json& a, const kube::Json& b) {
  auto x = kube::Decode<std::vector<kube::OwnerReference>>(a);
  auto y = kube::Decode<std::vector<kube::OwnerReference>>(b);
  return x && y && EqualOwnerReference(*x, *y);
}

}  // namespace rulewarden::support
