#pragma once

#include "kube/core/json.h"

namespace kube::sim {

// Drops the fields a custom resource's structural schema does not declare, as the API
// server does on every write: a field is kept when its object's schema lists it under
// "properties", gives "additionalProperties" for it, or says
// "x-kubernetes-preserve-unknown-fields". apiVersion, kind and metadata of the object and
// of every embedded resource stay. Nesting is bounded by the request parser.
void PruneUnknownFields(const Json& schema, Json& object);

}  // namespace kube::sim
