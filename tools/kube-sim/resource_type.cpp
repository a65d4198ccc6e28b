/*
 * Defines the resource types the server knows and keeps the registry that finds them. Built-in
 * types come from a fixed table and custom ones from the versions of a CustomResourceDefinition,
 * with one ResourceType for each served version. The registry holds them as shared pointers to
 * const, next to a sorted version list for each group, and one reader-writer lock guards both. The
 * Locked methods expect the caller to hold that lock for writing. Lookups return pointers that
 * stay valid after the type has been replaced or removed.
 */
#include "resource_type.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace kube::sim {

namespace {

const std::vector<std::string> kStandardVerbs = {"create", "delete", "deletecollection", "get",
                                                 "list",   "patch",  "update",           "watch"};

// Storage version and served version are the same for every built-in type, so their stored
// encodings can be served without rendering. The flags not set here keep the defaults of
// ResourceType, and callers change them on the returned copy.
ResourceType builtin(std::string group, std::string version, std::string plural, std::string singular, std::string kind,
                     bool namespaced, std::vector<std::string> shortNames = {}) {
  ResourceType t;
  t.group = std::move(group);
  t.version = std::move(version);
  t.storageVersion = t.version;
  t.plural = std::move(plural);
  t.singular = std::move(singular);
  t.kind = std::move(kind);
  t.listKind = t.kind + "List";
  t.namespaced = namespaced;
  t.verbs = kStandardVerbs;
  t.shortNames = std::move(shortNames);
  return t;
}

// Kubernetes version priority: GA before beta before alpha, higher numbers first, then
// non-matching names alphabetically.
struct VersionRank {
  int kind;  // 0 GA, 1 beta, 2 alpha, 3 other
  int major = 0;
  int minor = 0;
  std::string name;
};

// Anything that does not fit the full pattern falls back to r, kind 3. So v1 gives {0, 1, 0} and
// v2beta1 gives {1, 2, 1}, while v1beta, which lacks the last number, and v1beta1x, with text
// after it, both rank as other.
VersionRank rank(const std::string& v) {
  VersionRank r{3, 0, 0, v};
  if (v.size() < 2 || v[0] != 'v' || !std::isdigit(static_cast<unsigned char>(v[1]))) return r;
  size_t i = 1;
  int major = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) major = major * 10 + (v[i++] - '0');
  if (i == v.size()) return {0, major, 0, v};
  std::string rest = v.substr(i);
  int k = rest.rfind("beta", 0) == 0 ? 1 : rest.rfind("alpha", 0) == 0 ? 2 : 3;
  if (k == 3) return r;
  // Skips the word itself, four letters for beta and five for alpha, to reach the digits behind
  // it.
  size_t j = k == 1 ? 4 : 5;
  if (j >= rest.size()) return r;
  int minor = 0;
  for (; j < rest.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(rest[j]))) return r;
    minor = minor * 10 + (rest[j] - '0');
  }
  return {k, major, minor, v};
}

// Sorts v2, v1, v1beta2, v1beta1, v1alpha1 and then foo. Equal ranks compare false both ways,
// which std::sort requires.
bool versionBefore(const std::string& a, const std::string& b) {
  VersionRank ra = rank(a), rb = rank(b);
  if (ra.kind != rb.kind) return ra.kind < rb.kind;
  if (ra.kind == 3) return ra.name < rb.name;
  if (ra.major != rb.major) return ra.major > rb.major;
  return ra.minor > rb.minor;
}

// These groups come first in Groups(), in this order; the first entry is the core group, whose
// name is empty. Groups not named here, such as coordination.k8s.io, follow after them.
const std::vector<std::string> kBuiltinGroupOrder = {
    "", "apps", "apiextensions.k8s.io", "rbac.authorization.k8s.io", "admissionregistration.k8s.io", "policy"};

// A missing field or one that is not an array gives an empty list, and elements that are not
// strings are skipped rather than refused.
std::vector<std::string> stringList(const Json& obj, FieldPath path) {
  std::vector<std::string> out;
  const Json* v = NestedField(obj, path);
  if (v != nullptr && v->is_array()) {
    for (const auto& s : *v) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::vector<ResourceType> BuiltinResourceTypes(int minorVersion) {
  std::vector<ResourceType> out;
  auto ns = builtin("", "v1", "namespaces", "namespace", "Namespace", false, {"ns"});
  ns.hasStatus = true;
  ns.returnDeletedObject = true;
  // The standard verbs without deletecollection, which Kubernetes does not offer for namespaces.
  ns.verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
  out.push_back(ns);
  out.push_back(builtin("", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}));
  out.push_back(builtin("", "v1", "secrets", "secret", "Secret", true));
  auto quota = builtin("", "v1", "resourcequotas", "resourcequota", "ResourceQuota", true, {"quota"});
  quota.hasStatus = true;
  out.push_back(quota);
  auto limits = builtin("", "v1", "limitranges", "limitrange", "LimitRange", true, {"limits"});
  limits.createOnUpdate = true;
  out.push_back(limits);
  auto pods = builtin("", "v1", "pods", "pod", "Pod", true, {"po"});
  pods.hasStatus = true;
  pods.returnDeletedObject = true;
  pods.categories = {"all"};
  out.push_back(pods);
  out.push_back(builtin("", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"}));
  // Stored as they are written: no controller rolls a Deployment out or gives a Service its address.
  for (auto t : {builtin("", "v1", "services", "service", "Service", true, {"svc"}),
                 builtin("apps", "v1", "deployments", "deployment", "Deployment", true, {"deploy"})}) {
    t.hasStatus = true;
    // Of the two, only the Deployment counts generations: its group is apps, while the Service is
    // in the core group with its empty name.
    t.tracksGeneration = !t.group.empty();
    t.categories = {"all"};
    out.push_back(t);
  }

  auto crd = builtin("apiextensions.k8s.io", "v1", "customresourcedefinitions", "customresourcedefinition",
                     "CustomResourceDefinition", false, {"crd", "crds"});
  crd.hasStatus = true;
  crd.tracksGeneration = true;
  // Custom types get the same setting in ResourceTypesFromCRD; the other built-in types keep the
  // default.
  crd.unconditionalUpdate = false;
  crd.categories = {"api-extensions"};
  out.push_back(crd);

  const std::string rbac = "rbac.authorization.k8s.io";
  for (auto t : {builtin(rbac, "v1", "clusterrolebindings", "clusterrolebinding", "ClusterRoleBinding", false),
                 builtin(rbac, "v1", "clusterroles", "clusterrole", "ClusterRole", false),
                 builtin(rbac, "v1", "rolebindings", "rolebinding", "RoleBinding", true),
                 builtin(rbac, "v1", "roles", "role", "Role", true)}) {
    // Set on the loop's own copy, since the elements of an initializer list are const.
    t.createOnUpdate = true;
    out.push_back(t);
  }

  const std::string admission = "admissionregistration.k8s.io";
  for (auto t : {builtin(admission, "v1", "mutatingwebhookconfigurations", "mutatingwebhookconfiguration",
                         "MutatingWebhookConfiguration", false),
                 builtin(admission, "v1", "validatingwebhookconfigurations", "validatingwebhookconfiguration",
                         "ValidatingWebhookConfiguration", false)}) {
    t.tracksGeneration = true;
    t.categories = {"api-extensions"};
    out.push_back(t);
  }
  out.push_back(builtin("coordination.k8s.io", "v1", "leases", "lease", "Lease", true));

  // Kubernetes removed PodSecurityPolicy in 1.25, so a server simulating minor version 24 has the
  // type and one simulating 25 does not.
  if (minorVersion < 25) {
    out.push_back(
        builtin("policy", "v1beta1", "podsecuritypolicies", "podsecuritypolicy", "PodSecurityPolicy", false, {"psp"}));
  }
  return out;
}

// Gathers every error before refusing, so the client sees them all at once. A definition without a
// served version is valid and gives an empty list.
ApiResult<std::vector<ResourceType>> ResourceTypesFromCRD(const Json& crd) {
  std::string name = GetName(crd);
  std::string group = NestedStringOr(crd, {"spec", "group"});
  std::string plural = NestedStringOr(crd, {"spec", "names", "plural"});
  std::string kind = NestedStringOr(crd, {"spec", "names", "kind"});
  std::string scope = NestedStringOr(crd, {"spec", "scope"});
  std::vector<FieldCause> errs;
  if (group.empty()) errs.push_back(FieldRequired("spec.group", ""));
  if (plural.empty()) errs.push_back(FieldRequired("spec.names.plural", ""));
  if (kind.empty()) errs.push_back(FieldRequired("spec.names.kind", ""));
  // Compared only when both parts are present, so that a missing group is not also reported as a
  // wrong name. Plural widgets in group example.com demands the name widgets.example.com.
  if (!group.empty() && !plural.empty() && name != plural + "." + group) {
    errs.push_back(FieldInvalid("metadata.name", "\"" + name + "\"", "must be spec.names.plural+\".\"+spec.group"));
  }
  if (scope != "Namespaced" && scope != "Cluster") {
    errs.push_back(FieldNotSupported("spec.scope", scope, {"Cluster", "Namespaced"}));
  }
  const Json* versions = NestedField(crd, {"spec", "versions"});
  std::string storage;
  int storageCount = 0;
  if (versions == nullptr || !versions->is_array() || versions->empty()) {
    errs.push_back(FieldInvalid("spec.versions", "null", "must have exactly one version marked as storage version"));
  } else {
    // Versions that are not served count too, since one of them may be the storage version. The
    // count must end at one, otherwise storage would hold just the last name marked.
    for (const auto& v : *versions) {
      if (v.value("storage", false)) {
        ++storageCount;
        storage = v.value("name", "");
      }
    }
    if (storageCount != 1) {
      errs.push_back(FieldInvalid("spec.versions", "[]", "must have exactly one version marked as storage version"));
    }
  }
  if (!errs.empty()) return Refuse(Invalid("apiextensions.k8s.io", "CustomResourceDefinition", name, errs));

  std::vector<ResourceType> out;
  // versions cannot be null here: that case added an error above and the function has returned.
  for (const auto& v : *versions) {
    if (!v.value("served", false)) continue;
    ResourceType t;
    t.group = group;
    t.version = v.value("name", "");
    // All types of one definition name the same storage version, even if that version is not
    // served and has no type of its own in the list.
    t.storageVersion = storage;
    t.plural = plural;
    t.singular = NestedStringOr(crd, {"spec", "names", "singular"});
    // Defaults follow the kind: Widget gives the singular widget here and the list kind WidgetList
    // below. The unsigned char parameter matters because tolower is undefined for negative values.
    if (t.singular.empty()) {
      t.singular = kind;
      std::transform(t.singular.begin(), t.singular.end(), t.singular.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    t.kind = kind;
    t.listKind = NestedStringOr(crd, {"spec", "names", "listKind"});
    if (t.listKind.empty()) t.listKind = kind + "List";
    t.namespaced = scope == "Namespaced";
    t.verbs = kStandardVerbs;
    t.shortNames = stringList(crd, {"spec", "names", "shortNames"});
    t.categories = stringList(crd, {"spec", "names", "categories"});
    const Json* sub = NestedField(v, {"subresources", "status"});
    // An empty object is enough to switch the subresource on; an absent or null one leaves it off.
    t.hasStatus = sub != nullptr && sub->is_object();
    t.tracksGeneration = true;
    t.unconditionalUpdate = false;
    t.custom = true;
    if (const Json* schema = NestedField(v, {"schema", "openAPIV3Schema"}); schema && schema->is_object()) {
      // Copied out of the definition, so the type does not depend on crd afterwards. Copies of the
      // ResourceType share this one schema.
      t.schema = std::make_shared<const Json>(*schema);
    }
    if (const Json* columns = NestedField(v, {"additionalPrinterColumns"}); columns && columns->is_array()) {
      t.printerColumns = std::make_shared<const Json>(*columns);
    }
    out.push_back(std::move(t));
  }
  return out;
}

void ResourceRegistry::Add(ResourceType type) {
  kube::WriterLock lock(mu_);
  addLocked(std::move(type));
}

// Replaces a type with the same group, version and plural instead of adding a second one; the
// newcomer goes to the end of types_. Callers hold mu_ for writing.
void ResourceRegistry::addLocked(ResourceType type) {
  std::erase_if(types_, [&](const ResourceTypePtr& t) {
    return t->group == type.group && t->version == type.version && t->plural == type.plural;
  });
  // Each version appears once per group, highest priority first, and FindKind and Groups rely on
  // that order. This has to happen before the last line, which moves type away.
  auto& order = version_order_[type.group];
  if (std::find(order.begin(), order.end(), type.version) == order.end()) {
    order.push_back(type.version);
    std::sort(order.begin(), order.end(), versionBefore);
  }
  types_.push_back(std::make_shared<const ResourceType>(std::move(type)));
}

void ResourceRegistry::RemoveStorageKey(const std::string& storageKey) {
  kube::WriterLock lock(mu_);
  removeLocked(storageKey);
}

// Removal and insertion share one lock, so no reader can find the resource missing in between. An
// empty types list makes this a plain removal.
void ResourceRegistry::ReplaceStorageKey(const std::string& storageKey, std::vector<ResourceType> types) {
  kube::WriterLock lock(mu_);
  removeLocked(storageKey);
  for (auto& t : types) addLocked(std::move(t));
}

void ResourceRegistry::removeLocked(const std::string& storageKey) {
  // The types go first, because the check below decides by what is left in types_ whether a
  // version is still in use.
  std::erase_if(types_, [&](const ResourceTypePtr& t) { return t->StorageKey() == storageKey; });
  // Drop versions no type or bare group still serves.
  for (auto it = version_order_.begin(); it != version_order_.end();) {
    auto& versions = it->second;
    // A version stays if another resource of the group is served at it or if it was registered as
    // empty. Removing widgets keeps example.com/v1 as long as gadgets has a type there.
    std::erase_if(versions, [&](const std::string& v) KUBE_REQUIRES(mu_) {
      bool used = std::any_of(types_.begin(), types_.end(),
                              [&](const ResourceTypePtr& t) { return t->group == it->first && t->version == v; });
      bool bare = std::find(empty_group_versions_.begin(), empty_group_versions_.end(), std::pair{it->first, v}) !=
                  empty_group_versions_.end();
      return !used && !bare;
    });
    // Erasing a group yields the iterator to the next one, so the loop must not advance a second
    // time. Thus no group with an empty version list remains.
    it = versions.empty() ? version_order_.erase(it) : std::next(it);
  }
}

void ResourceRegistry::AddEmptyGroupVersion(const std::string& group, const std::string& version) {
  kube::WriterLock lock(mu_);
  // Remembered apart from version_order_, because removeLocked would otherwise drop the version
  // for having no types.
  empty_group_versions_.emplace_back(group, version);
  auto& order = version_order_[group];
  if (std::find(order.begin(), order.end(), version) == order.end()) {
    order.push_back(version);
    std::sort(order.begin(), order.end(), versionBefore);
  }
}

// Matches the exact version and does not fall back to another; null means nothing is served there.
// The returned pointer shares ownership and can be used once the lock is gone.
ResourceTypePtr ResourceRegistry::Find(const std::string& group, const std::string& version,
                                       const std::string& plural) const {
  kube::ReaderLock lock(mu_);
  for (const auto& t : types_) {
    if (t->group == group && t->version == version && t->plural == plural) return t;
  }
  return nullptr;
}

// Prefers the type of the storage version. If a definition stores v2 but serves only v1, no such
// type exists, and the second pass returns the first type that shares the storage key.
ResourceTypePtr ResourceRegistry::FindStorage(const std::string& storageKey) const {
  kube::ReaderLock lock(mu_);
  for (const auto& t : types_) {
    if (t->StorageKey() == storageKey && t->version == t->storageVersion) return t;
  }
  for (const auto& t : types_) {
    if (t->StorageKey() == storageKey) return t;
  }
  return nullptr;
}

ResourceTypePtr ResourceRegistry::FindKind(const std::string& group, const std::string& kind) const {
  kube::ReaderLock lock(mu_);
  auto order = version_order_.find(group);
  if (order == version_order_.end()) return nullptr;
  // Walking the versions in priority order makes the best one win, whatever order the types were
  // added in: a kind served at v1beta1 and v1 is found at v1.
  for (const auto& v : order->second) {
    for (const auto& t : types_) {
      if (t->group == group && t->version == v && t->kind == kind) return t;
    }
  }
  return nullptr;
}

std::vector<ResourceTypePtr> ResourceRegistry::All() const {
  kube::ReaderLock lock(mu_);
  // Returns a copy of the pointer list, a snapshot that later changes to the registry do not
  // touch.
  return types_;
}

std::vector<ResourceTypePtr> ResourceRegistry::InGroupVersion(const std::string& group,
                                                              const std::string& version) const {
  kube::ReaderLock lock(mu_);
  std::vector<ResourceTypePtr> out;
  for (const auto& t : types_) {
    if (t->group == group && t->version == version) out.push_back(t);
  }
  return out;
}

std::vector<ResourceRegistry::GroupInfo> ResourceRegistry::Groups() const {
  kube::ReaderLock lock(mu_);
  std::vector<GroupInfo> out;
  for (const auto& g : kBuiltinGroupOrder) {
    auto it = version_order_.find(g);
    if (it != version_order_.end()) out.push_back({g, it->second});
  }
  // The second pass adds what the fixed order does not name, so each group appears exactly once.
  for (const auto& [g, versions] : version_order_) {
    if (std::find(kBuiltinGroupOrder.begin(), kBuiltinGroupOrder.end(), g) == kBuiltinGroupOrder.end()) {
      out.push_back({g, versions});
    }
  }
  return out;
}

// Asks the version lists rather than the types, so it is also true for a version added by
// AddEmptyGroupVersion, for which InGroupVersion may return nothing.
bool ResourceRegistry::ServesGroupVersion(const std::string& group, const std::string& version) const {
  kube::ReaderLock lock(mu_);
  auto it = version_order_.find(group);
  return it != version_order_.end() && std::find(it->second.begin(), it->second.end(), version) != it->second.end();
}

}  // namespace kube::sim
