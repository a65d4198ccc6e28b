#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"
#include "kube/core/thread_annotations.h"

namespace kube::sim {

// One served resource of one group version, with the storage rules the real registry
// strategies apply to it.
struct ResourceType {
  std::string group;
  std::string version;
  std::string plural;
  std::string singular;
  std::string kind;
  std::string listKind;
  bool namespaced = true;
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
  bool hasStatus = false;
  bool tracksGeneration = false;
  bool unconditionalUpdate = true;  // PUT without resourceVersion allowed
  bool createOnUpdate = false;      // PUT of a missing name creates it
  bool returnDeletedObject = false;
  bool custom = false;         // served from a CustomResourceDefinition
  std::string storageVersion;  // the version objects are kept in
  // The version's openAPIV3Schema (custom resources), whose defaults the server applies.
  std::shared_ptr<const Json> schema;
  // The version's additionalPrinterColumns (custom resources), the columns of its tables.
  std::shared_ptr<const Json> printerColumns;

  GroupResource GR() const { return {group, plural}; }
  std::string APIVersion() const { return group.empty() ? version : group + "/" + version; }
  std::string StorageAPIVersion() const { return group.empty() ? storageVersion : group + "/" + storageVersion; }
  // Objects of all versions of one resource share this storage key.
  std::string StorageKey() const { return group + "/" + plural; }
};

using ResourceTypePtr = std::shared_ptr<const ResourceType>;

// The built-in resources served at a server version (PodSecurityPolicy only below 1.25).
std::vector<ResourceType> BuiltinResourceTypes(int minorVersion);

// The resource types a CustomResourceDefinition serves, one per served version; fails with
// the reason when the definition is malformed.
ApiResult<std::vector<ResourceType>> ResourceTypesFromCRD(const Json& crd);

// What the server currently serves: built-ins, CRD-derived types and bare extra groups.
class ResourceRegistry {
 public:
  void Add(ResourceType type);
  // Removes every type of a storage key (all versions of a CRD).
  void RemoveStorageKey(const std::string& storageKey);
  // Swaps every type of a storage key for `types` in one step, so that a changed CRD is
  // served without a moment in which its resources are missing.
  void ReplaceStorageKey(const std::string& storageKey, std::vector<ResourceType> types);
  void AddEmptyGroupVersion(const std::string& group, const std::string& version);

  ResourceTypePtr Find(const std::string& group, const std::string& version, const std::string& plural) const;
  // The storage-version type of a storage key.
  ResourceTypePtr FindStorage(const std::string& storageKey) const;
  // Any served version of a group and kind (the first of the preferred order).
  ResourceTypePtr FindKind(const std::string& group, const std::string& kind) const;
  std::vector<ResourceTypePtr> All() const;
  std::vector<ResourceTypePtr> InGroupVersion(const std::string& group, const std::string& version) const;

  struct GroupInfo {
    std::string name;
    std::vector<std::string> versions;  // preferred first
  };
  // Served groups in discovery order: built-in groups first, then the rest by name.
  std::vector<GroupInfo> Groups() const;
  bool ServesGroupVersion(const std::string& group, const std::string& version) const;

 private:
  void addLocked(ResourceType type) KUBE_REQUIRES(mu_);
  void removeLocked(const std::string& storageKey) KUBE_REQUIRES(mu_);
  mutable kube::SharedMutex mu_;
  std::vector<ResourceTypePtr> types_ KUBE_GUARDED_BY(mu_);  // in registration order
  std::vector<std::pair<std::string, std::string>> empty_group_versions_ KUBE_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> version_order_
      KUBE_GUARDED_BY(mu_);  // group -> versions in preference
};

}  // namespace kube::sim
