#pragma once

#include <vector>

#include "kube/core/json.h"
#include "kube/core/meta.h"

namespace rulewarden::support {

// True when both lists hold exactly one reference and those agree in kind, API version,
// name and the controller and block-owner-deletion flags. UIDs are not compared, so an
// owner deleted and re-created under the same name still counts as the same. A flag
// compares equal only to the same flag: both unset, or both set to the same value.
bool EqualOwnerReference(const std::vector<kube::OwnerReference>& a, const std::vector<kube::OwnerReference>& b);
// The same on the "ownerReferences" lists of unstructured objects; a list that is not a
// valid owner reference list counts as unequal.
bool EqualOwnerReference(const kube::Json& a, const kube::Json& b);

}  // namespace rulewarden::support
