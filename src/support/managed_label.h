#pragma once

#include <optional>
#include <string>

#include "kube/core/meta.h"

namespace rulewarden::support {

// A label or annotation map that may be absent, as it is on an object that has none.
using OptionalStringMap = std::optional<kube::StringMap>;

// The managed-object marker carried by every object created from an intent.
std::string ManagedLabelKey();
inline constexpr char kManagedLabelValue[] = "orrin-managed";

// A copy of the map; absent stays absent.
OptionalStringMap CloneMap(const OptionalStringMap& labels);

// The labels with the managed-object marker set (a new map when none was given).
kube::StringMap AddZeltManagedLabel(OptionalStringMap labels);

// The labels without the managed-object marker; absent stays absent.
OptionalStringMap RemoveZeltCRDTypeLabel(OptionalStringMap labels);

}  // namespace rulewarden::support
