#pragma once

#include "kube/core/json.h"

namespace kube::sim {

// Fills in the defaults of a structural schema, as the API server does for custom resources:
// a missing property with a default gets it, recursively through objects and arrays.
void ApplySchemaDefaults(const Json& schema, Json& value);

}  // namespace kube::sim
