#pragma once

#include <string>
#include <vector>

#include "kube/core/json.h"

namespace kube::sim {

// Drops the fields a structural schema does not declare, as the API server does on every
// write of a custom resource: a field is kept when its object's schema lists it under
// "properties", gives "additionalProperties" for it, or says
// "x-kubernetes-preserve-unknown-fields". At a resource root (the object itself, and every
// embedded resource) apiVersion, kind and metadata stay; pass resourceRoot = false to
// prune a value whose schema declares those itself. Returns the dropped fields as the
// server names them ("spec.items[0].extra"), depth first in key order. Nesting is bounded
// by the request parser.
std::vector<std::string> PruneUnknownFields(const Json& schema, Json& object, bool resourceRoot = true);

}  // namespace kube::sim
