#pragma once

#include <vector>

#include "api_error.h"
#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// The registry strategies' validation of a defaulted built-in object, with the API
// server's field paths and messages, in its order: Deployment, Pod, Service, the RBAC
// kinds and ResourceQuota. Metadata is checked elsewhere. Empty when the object passes.
std::vector<FieldCause> ValidateBuiltin(const ResourceType& rt, const Json& obj);
// The same for an update, with what may not change from old (a Deployment's selector, a
// binding's roleRef, a Service's cluster IPs) checked first.
std::vector<FieldCause> ValidateBuiltinUpdate(const ResourceType& rt, const Json& obj, const Json& old);

}  // namespace kube::sim
