#pragma once

#include <vector>

#include "api_error.h"
#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// The checks the real API server makes of every object's metadata on create and update,
// with its messages: the name (a DNS-1123 label for namespaces, a subdomain otherwise),
// generateName, the namespace, label keys and values, annotation keys and their total size.
// Empty when the metadata passes.
std::vector<FieldCause> ValidateObjectMeta(const ResourceType& rt, const Json& metadata);

}  // namespace kube::sim

namespace kube::sim {

// apimachinery's messages for a value that is not a DNS-1123 label, subdomain or qualified
// name, for the kinds that validate their own fields with them; empty when it is one.
std::vector<std::string> DNS1123LabelErrors(const std::string& value);
std::vector<std::string> DNS1123SubdomainErrors(const std::string& value);
std::vector<std::string> QualifiedNameErrors(const std::string& value);

}  // namespace kube::sim
