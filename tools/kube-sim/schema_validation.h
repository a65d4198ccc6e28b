#pragma once

#include <vector>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// Checks a custom resource against its structural schema as the API server does after
// pruning and defaulting: type (and int-or-string), enum, required, minimum and maximum,
// minLength and maxLength, minItems and maxItems, pattern. One cause per failing field, with
// the real server's texts; empty when the object passes. Null values are not checked: the
// server drops those of fields that are not nullable before it validates.
std::vector<FieldCause> ValidateAgainstSchema(const Json& schema, const Json& object);

}  // namespace kube::sim
