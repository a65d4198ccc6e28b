#pragma once

#include <string>

#include "api_error.h"
#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// Whether the resource has the autoscaling/v1 Scale subresource (Deployments).
bool HasScaleSubresource(const ResourceType& rt);

// The Scale of a stored Deployment, as the deployment registry maps it: spec.replicas both
// ways, status.replicas and the selector in its string form, and a few metadata fields.
ApiResult<Json> ScaleOfDeployment(const Json& deployment);

// The Deployment after writing `scale` to it: its replicas, and its resourceVersion as the
// update's precondition (none when empty). Refuses a Scale the API server would not take.
ApiResult<Json> DeploymentWithScale(const Json& deployment, const Json& scale);

// The refusal for a Deployment that is not there, named by the subresource.
ApiError ScaleNotFound(const std::string& name);

}  // namespace kube::sim
