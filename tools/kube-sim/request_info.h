#pragma once

#include <string>

namespace kube::sim {

// What a request addresses, as the API server's RequestInfoFactory derives it from the
// path: the Kubernetes verb, group, version, namespace, resource, name and subresource.
struct RequestInfo {
  bool isResource = false;
  std::string verb;  // get list watch create update patch delete deletecollection, or the lower-case method
  std::string group;
  std::string version;
  std::string ns;
  std::string resource;
  std::string name;
  std::string subresource;
};

RequestInfo ParseRequestInfo(const std::string& method, const std::string& path, bool watchParam);

}  // namespace kube::sim
