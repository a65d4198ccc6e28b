#pragma once

#include <string>
#include <vector>

#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// What the store's write paths read of an object's deletion: its finalizers, and whether
// a delete has marked it.
std::vector<std::string> FinalizersOf(const Json& obj);
bool BeingDeleted(const Json& obj);

bool IsNamespaces(const ResourceType& rt);

// The storage layer's conflict text for a UID precondition that does not hold.
std::string UIDPreconditionFailed(const std::string& precondition, const std::string& stored);

}  // namespace kube::sim
