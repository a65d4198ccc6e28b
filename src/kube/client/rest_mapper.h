#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kube/client/discovery.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// Where a kind lives on the server.
struct RESTMapping {
  GroupVersionKind gvk;
  GroupVersionResource resource;
  bool namespaced = false;
};

// Resolves kinds to resources. An unknown kind is a NotFound-kind error whose text is
// apimachinery's "no matches for kind ...".
class RESTMapper {
 public:
  virtual ~RESTMapper() = default;
  // An empty version means the group's preferred version.
  virtual Result<RESTMapping> Mapping(const Context& ctx, const GroupVersionKind& gvk) = 0;
};

// Discovers group versions lazily, one at a time as kinds of them are asked for, and asks
// the server again on every miss: kinds whose definitions appear while the process runs
// become resolvable without a restart. Safe for concurrent use.
class DynamicRESTMapper : public RESTMapper {
 public:
  explicit DynamicRESTMapper(std::shared_ptr<DiscoveryClient> discovery) : discovery_(std::move(discovery)) {}

  Result<RESTMapping> Mapping(const Context& ctx, const GroupVersionKind& gvk) override;

 private:
  using KindMap = std::map<std::string, RESTMapping>;
  Result<std::string> preferredVersion(const Context& ctx, const std::string& group, const std::string& kind);
  std::shared_ptr<DiscoveryClient> discovery_;
  Mutex mu_;
  std::map<GroupVersion, KindMap> known_ KUBE_GUARDED_BY(mu_);
};

// The namespace the server keeps on an object of this kind that names ns: none for a
// cluster-scoped kind, which drops it. ns as given when the kind cannot be mapped.
std::string StoredNamespace(const Context& ctx, RESTMapper& mapper, const GroupVersionKind& gvk, std::string ns);

// apimachinery's NoKindMatchError text, with the NotFound kind.
Error NoKindMatchError(const GroupVersionKind& gvk);

}  // namespace kube
