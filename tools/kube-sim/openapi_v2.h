#pragma once

#include <string>

#include "resource_type.h"

namespace kube::sim {

// The OpenAPI v2 document in gnostic's protobuf encoding, as kubectl before 1.28 downloads
// it. It holds no schemas, only each resource's PATCH operation with its group-version-kind
// and the fieldValidation query parameter: kubectl then leaves validation to the server.
std::string OpenAPIV2Protobuf(const ResourceRegistry& registry, const std::string& gitVersion);

// kube-openapi answers the protobuf form as an octet stream.
inline constexpr const char* kOpenAPIV2ProtobufType = "application/octet-stream";

}  // namespace kube::sim
