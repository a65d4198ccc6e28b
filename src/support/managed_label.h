#pragma once

#include <optional>
#include <string>

#include "kube/core/json.h"
#include "kube/core/meta.h"
#include "kube/core/result.h"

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

// Sets the labels of an object written from an intent: its own labels (none when absent or
// not a string map), overlaid with the intent's labels (the intent wins on equal keys) and
// the managed-object marker.
kube::Status MergeIntentLabels(const kube::StringMap& intent_labels, kube::Json& obj);

// The labels without the managed-object marker; absent stays absent.
OptionalStringMap RemoveZeltCRDTypeLabel(OptionalStringMap labels);

}  // namespace rulewarden::support
