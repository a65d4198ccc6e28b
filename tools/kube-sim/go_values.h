#pragma once

#include <string>

#include "kube/core/json.h"

namespace kube::sim {

// Typed Go values as %#v prints them, for the validation texts that embed a whole field
// ("Invalid value: v1.LabelSelector{...}: field is immutable"). Each takes the JSON the
// field decodes from; null or absent (nullptr) is Go's nil.
std::string GoStringMap(const Json* v);      // map[string]string{"a":"b"}
std::string GoStringSlice(const Json* v);    // []string{"a", "b"}
std::string GoLabelSelector(const Json& v);  // v1.LabelSelector{MatchLabels:..., MatchExpressions:...}
std::string GoIntOrString(const Json* v);    // intstr.IntOrString{Type:0, IntVal:1, StrVal:""}
std::string GoRoleRef(const Json* v);        // rbac.RoleRef{APIGroup:"", Kind:"", Name:""}
// The key a Service's ports are told apart by: protocol and port only.
std::string GoServicePortKey(const std::string& protocol, std::int64_t port);

}  // namespace kube::sim
