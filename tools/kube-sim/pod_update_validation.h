#pragma once

#include <vector>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// What a Pod update may change beyond what makes a new spec valid, as the API server's
// pod update validation allows it: container and init container images, an
// activeDeadlineSeconds set or lowered, tolerations added (or their tolerationSeconds
// changed), scheduling gates removed, and a negative terminationGracePeriodSeconds set to
// 1. Any other change of the spec is refused on "spec". Both pods are defaulted. Causes
// are appended to out.
void ValidatePodUpdate(const Json& pod, const Json& old, std::vector<FieldCause>& out);

}  // namespace kube::sim
