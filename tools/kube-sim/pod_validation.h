#pragma once

#include <string>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// core validation of a (defaulted) PodSpec at path ("spec", "spec.template.spec"): its
// containers and init containers (name, image, ports, pull and termination-message
// policies, unique names), restartPolicy and dnsPolicy, in the order the API server checks
// them. Causes are appended to out.
void ValidatePodSpec(const Json& spec, const std::string& path, std::vector<FieldCause>& out);

}  // namespace kube::sim
