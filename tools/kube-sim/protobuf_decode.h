#pragma once

#include <string_view>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

inline constexpr std::string_view kProtobufContentType = "application/vnd.kubernetes.protobuf";

// Decodes a Kubernetes protobuf request body (kubectl 1.32+ sends its typed "create <kind>"
// objects so) into JSON, for the kinds those commands create here: Namespace, ConfigMap,
// Secret, ServiceAccount and ResourceQuota, with the common ObjectMeta fields; and the
// SelfSubjectAccessReview of "kubectl auth can-i". Other kinds
// are refused with 415, which makes clients that can fall back use JSON.
ApiResult<Json> DecodeProtobufObject(std::string_view body);

}  // namespace kube::sim
