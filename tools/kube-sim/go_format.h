#pragma once

#include <string>

#include "kube/core/json.h"

namespace kube::sim {

// A decoded JSON value as Go's %v prints a map[string]interface{} or []interface{}: maps
// with sorted keys, numbers as float64, strings bare. Several of the API server's texts
// embed a decoded value this way.
std::string GoValue(const Json& v);

}  // namespace kube::sim
