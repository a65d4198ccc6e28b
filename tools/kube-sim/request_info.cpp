/*
 * Derives what a request addresses from its method and path segments alone, without asking whether
 * such a resource exists. The API prefix is read first, then the namespace, then the remaining
 * segments by position. The verb comes last because it depends on whether a name was found.
 */
#include "request_info.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kube::sim {

RequestInfo ParseRequestInfo(const std::string& method, const std::string& path, bool watchParam) {
  RequestInfo info;
  info.verb = method;
  std::transform(info.verb.begin(), info.verb.end(), info.verb.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    // Empty segments are dropped, so "/api//v1/pods/" reads like "/api/v1/pods".
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  size_t i = 0;
  if (parts.size() >= 2 && parts[0] == "api") {
    info.version = parts[1];
    i = 2;
  } else if (parts.size() >= 3 && parts[0] == "apis") {
    info.group = parts[1];
    info.version = parts[2];
    i = 3;
  } else {
    return info;
  }
  std::vector<std::string> rest(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
  if (rest.empty()) return info;
  info.isResource = true;
  // "namespaces/dev/pods/web" becomes namespace "dev" with "pods/web" left to read, while
  // "namespaces/dev/status" addresses the namespace object.
  if (rest[0] == "namespaces" && rest.size() > 1) {
    info.ns = rest[1];
    if (rest.size() > 2 && rest[2] != "status" && rest[2] != "finalize") {
      rest.erase(rest.begin(), rest.begin() + 2);
    } else {
      // The namespace object itself: its name is the namespace.
      info.ns.clear();
      info.name = rest[1];
      info.resource = "namespaces";
      if (rest.size() > 2) info.subresource = rest[2];
      rest.clear();
    }
  }
  if (!rest.empty()) {
    info.resource = rest[0];
    if (rest.size() > 1) info.name = rest[1];
    if (rest.size() > 2) info.subresource = rest[2];
    // "services/web/proxy/x" gives subresource "proxy/x"; later segments are ignored.
    if (rest.size() > 3) info.subresource += "/" + rest[3];
  }
  if (method == "GET") {
    // A name wins over the watch parameter.
    info.verb = !info.name.empty() ? "get" : watchParam ? "watch" : "list";
  } else if (method == "POST") {
    info.verb = "create";
  } else if (method == "PUT") {
    info.verb = "update";
  } else if (method == "PATCH") {
    info.verb = "patch";
  } else if (method == "DELETE") {
    info.verb = info.name.empty() ? "deletecollection" : "delete";
  }
  return info;
}

}  // namespace kube::sim
