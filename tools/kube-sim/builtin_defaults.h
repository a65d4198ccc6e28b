#pragma once

#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// The defaults the API server's decoding gives a built-in kind, on every write (create,
// update, patch result, status): what SetObjectDefaults_<Kind> does for the kinds kube-sim
// serves. A reconciler comparing what it wants with what it reads back sees the same
// fields here as on a real cluster. Cluster IPs are not defaults: the store allocates them.
void ApplyBuiltinDefaults(const ResourceType& rt, Json& obj);

}  // namespace kube::sim
