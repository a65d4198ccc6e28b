#include "kube/client/discovery.h"

namespace kube {

namespace {

// A lookup that failed and a field that is absent both become an empty list, so callers cannot
// tell the two apart.
std::vector<std::string> stringList(const Json& obj, FieldPath path) {
  auto list = NestedStringSlice(obj, path);
  return list && *list ? **list : std::vector<std::string>{};
}

RestRequest getPath(std::string path) {
  RestRequest request;
  request.path = std::move(path);
  return request;
}

}  // namespace

Result<VersionInfo> DiscoveryClient::ServerVersion(const Context& ctx) {
  Json doc = KUBE_TRY(rest_->DoJson(ctx, getPath("/version")));
  if (!doc.is_object()) return Fail("the server's version is not a JSON object");
  return VersionInfo{
      NestedStringOr(doc, {"major"}),     NestedStringOr(doc, {"minor"}),        NestedStringOr(doc, {"gitVersion"}),
      NestedStringOr(doc, {"gitCommit"}), NestedStringOr(doc, {"gitTreeState"}), NestedStringOr(doc, {"buildDate"}),
      NestedStringOr(doc, {"goVersion"}), NestedStringOr(doc, {"compiler"}),     NestedStringOr(doc, {"platform"}),
  };
}

Result<std::vector<APIGroup>> DiscoveryClient::ServerGroups(const Context& ctx) {
  std::vector<APIGroup> groups;
  auto core = rest_->DoJson(ctx, getPath("/api"));
  if (core) {
    APIGroup group;
    group.versions = stringList(*core, {"versions"});
    // The core group keeps its empty name, which is what later selects the /api path. It is left
    // out when the server lists no versions for it.
    if (!group.versions.empty()) {
      group.preferred_version = group.versions.front();
      groups.push_back(std::move(group));
    }
  } else if (!IsNotFound(core.error())) {  // a server without the core group is tolerated
    return Fail(core.error());
  }
  // Unlike /api, this document is required: an error here, NotFound included, drops the core group
  // already gathered.
  Json list = KUBE_TRY(rest_->DoJson(ctx, getPath("/apis")));
  const Json* items = NestedField(list, {"groups"});
  if (items == nullptr || !items->is_array()) return groups;
  for (const Json& item : *items) {
    APIGroup group;
    group.name = NestedStringOr(item, {"name"});
    group.preferred_version = NestedStringOr(item, {"preferredVersion", "version"});
    if (const Json* versions = NestedField(item, {"versions"}); versions && versions->is_array()) {
      for (const Json& v : *versions) group.versions.push_back(NestedStringOr(v, {"version"}));
    }
    // Keep the preferred version first, as callers pick the front one.
    if (!group.preferred_version.empty()) {
      // Erasing before inserting avoids a duplicate: versions v1beta1, v1 with v1 preferred become
      // v1, v1beta1. A preferred version that the list lacks is added all the same.
      std::erase(group.versions, group.preferred_version);
      group.versions.insert(group.versions.begin(), group.preferred_version);
    } else if (!group.versions.empty()) {
      group.preferred_version = group.versions.front();
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

Result<std::vector<APIResource>> DiscoveryClient::ServerResourcesForGroupVersion(const Context& ctx,
                                                                                 const GroupVersion& gv) {
  // The core group has its own root: an empty group with v1 gives /api/v1, while apps with v1
  // gives /apis/apps/v1.
  std::string path = gv.group.empty() ? "/api/" + gv.version : "/apis/" + gv.group + "/" + gv.version;
  Json list = KUBE_TRY(rest_->DoJson(ctx, getPath(path)));
  std::vector<APIResource> resources;
  const Json* items = NestedField(list, {"resources"});
  if (items == nullptr || !items->is_array()) return resources;
  for (const Json& item : *items) {
    APIResource r;
    r.name = NestedStringOr(item, {"name"});
    // A slash marks a subresource such as pods/log. Entries without a name are dropped too, as
    // nothing could address them.
    if (r.name.empty() || r.name.find('/') != std::string::npos) continue;
    r.singular_name = NestedStringOr(item, {"singularName"});
    r.kind = NestedStringOr(item, {"kind"});
    auto namespaced = NestedBool(item, {"namespaced"});
    // The three tests are for a lookup error, an absent field and the value itself, so anything
    // but a plain true counts as cluster-scoped.
    r.namespaced = namespaced && *namespaced && **namespaced;
    r.verbs = stringList(item, {"verbs"});
    r.short_names = stringList(item, {"shortNames"});
    r.categories = stringList(item, {"categories"});
    resources.push_back(std::move(r));
  }
  return resources;
}

}  // namespace kube
