#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kube/core/json.h"
#include "kube/core/meta.h"

namespace rulewarden::util {

// A label or annotation map that may be absent, as it is on an object that has none.
using OptionalStringMap = std::optional<kube::StringMap>;

// The managed-object marker carried by every object created from an intent.
std::string ManagedLabelKey();
inline constexpr char kManagedLabelValue[] = "orrin-managed";

// Removes the field at the end of path when it is present and null. Intermediate fields
// that are absent or not maps end the walk without a change; an empty path does nothing.
void PruneNilField(kube::Json& object, kube::FieldPath path);

// A copy of the map; absent stays absent.
OptionalStringMap CloneMap(const OptionalStringMap& labels);

// The labels with the managed-object marker set (a new map when none was given).
kube::StringMap AddZeltManagedLabel(OptionalStringMap labels);

// The labels without the managed-object marker; absent stays absent.
OptionalStringMap RemoveZeltCRDTypeLabel(OptionalStringMap labels);

// True when both lists hold exactly one reference and those agree in kind, API version,
// name and the controller and block-owner-deletion flags. UIDs are not compared, so an
// owner deleted and re-created under the same name still counts as the same. A flag
// compares equal only to the same flag: both unset, or both set to the same value.
bool EqualOwnerReference(const std::vector<kube::OwnerReference>& a,
                         const std::vector<kube::OwnerReference>& b);
// The same on the "ownerReferences" lists of unstructured objects; a list that is not a
// valid owner reference list counts as unequal.
bool EqualOwnerReference(const kube::Json& a, const kube::Json& b);

}  // namespace rulewarden::util
