#pragma once

#include <string>

#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// The server version a --version value describes.
struct ServerVersion {
  std::string gitVersion = "v1.31.0";
  int major = 1;
  int minor = 31;
};
// Parses "v1.27.4"; fails on anything that is not v<major>.<minor>[.<patch>...].
std::optional<ServerVersion> ParseServerVersion(const std::string& text);

// Discovery documents in the real server's JSON shapes.
Json VersionDocument(const ServerVersion& version);
Json CoreVersionsDocument(const std::string& serverAddress);
Json GroupListDocument(const ResourceRegistry& registry);
// Null when the group is not served.
Json GroupDocument(const ResourceRegistry& registry, const std::string& group);
// Null when the group version is not served.
Json ResourceListDocument(const ResourceRegistry& registry, const std::string& group, const std::string& version);

}  // namespace kube::sim

namespace kube::sim {

// The OpenAPI v3 index (/openapi/v3) and per-group-version documents. They carry no schemas:
// only each resource's PATCH operation with its group-version-kind and the fieldValidation
// parameter, which is what kubectl reads to leave validation to the server.
Json OpenAPIV3Root(const ResourceRegistry& registry);
Json OpenAPIV3GroupVersion(const ResourceRegistry& registry, const std::string& group, const std::string& version);

}  // namespace kube::sim
