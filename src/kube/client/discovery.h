#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/client/rest_client.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// The API server's answer to /version.
struct VersionInfo {
  std::string major;
  std::string minor;
  std::string git_version;
  std::string git_commit;
  std::string git_tree_state;
  std::string build_date;
  std::string go_version;
  std::string compiler;
  std::string platform;
};

struct APIGroup {
  std::string name;                   // "" for the core group
  std::vector<std::string> versions;  // most preferred first
  std::string preferred_version;
};

struct APIResource {
  std::string name;  // the plural, e.g. "pods"; subresources are left out
  std::string singular_name;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
};

// Reads the server's version and the legacy discovery documents (/api, /apis, /api/v1,
// /apis/G/V). Nothing is cached here; the REST mapper keeps what it needs.
class DiscoveryClient {
 public:
  explicit DiscoveryClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  Result<VersionInfo> ServerVersion(const Context& ctx);
  // The core group first (when the server serves /api), then those of /apis in its order.
  Result<std::vector<APIGroup>> ServerGroups(const Context& ctx);
  // A NotFound-kind error when the server does not serve the group version.
  Result<std::vector<APIResource>> ServerResourcesForGroupVersion(const Context& ctx, const GroupVersion& gv);

 private:
  std::shared_ptr<RestClient> rest_;
};

}  // namespace kube
