#pragma once

#include <vector>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// core validation of a defaulted Service whose addresses are assigned: the name (a
// DNS-1035 label), ports, type, session affinity, selector and what ExternalName and
// headless Services may not have, in the API server's order.
std::vector<FieldCause> ValidateService(const Json& svc);

// What an update may not do to the cluster IPs (change a primary address once set, or
// drop it), unless the Service is or was ExternalName or stays headless.
std::vector<FieldCause> ValidateServiceClusterIPsUpdate(const Json& svc, const Json& old);

}  // namespace kube::sim
