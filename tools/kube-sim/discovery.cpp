/*
 * Builds the documents from which a client learns what the server offers: its version, the groups,
 * the resources of a group version and a small OpenAPI index. Whatever depends on the
 * ResourceRegistry is computed from it at each call and not cached here, so a change in the
 * registry shows in the next answer. A group or group version that is not served gives JSON null,
 * which callers must check for before replying. The core group has an empty name, so its group
 * version and its path are spelled differently from those of named groups.
 */
#include "discovery.h"

#include <charconv>

#include "deployment_scale.h"

namespace kube::sim {

namespace {

Json groupVersionEntry(const std::string& group, const std::string& version) {
  // The core group yields plain "v1", while a named one yields, for example, "apps/v1".
  return Json{{"groupVersion", group.empty() ? version : group + "/" + version}, {"version", version}};
}

Json groupEntry(const ResourceRegistry::GroupInfo& g) {
  Json versions = Json::array();
  for (const auto& v : g.versions) versions.push_back(groupVersionEntry(g.name, v));
  // The first version listed is the preferred one, so the registry's order matters and the list
  // must not be empty.
  return Json{
      {"name", g.name}, {"versions", versions}, {"preferredVersion", groupVersionEntry(g.name, g.versions.front())}};
}

}  // namespace

std::optional<ServerVersion> ParseServerVersion(const std::string& text) {
  // The shortest text that can pass has four characters, as in "v1.2".
  if (text.size() < 4 || text[0] != 'v') return std::nullopt;
  ServerVersion v;
  v.gitVersion = text;
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size();
  auto r1 = std::from_chars(p, end, v.major);
  // The end is tested before the character is read, since the number may run to the end of the
  // text, as in "v127".
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != '.') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, v.minor);
  if (r2.ec != std::errc()) return std::nullopt;
  // For "v1.27.4" parsing stops at the second dot with major 1 and minor 27; what follows the
  // separator is not checked and survives in gitVersion. "v1.27x" is refused, because x is not a
  // separator.
  if (r2.ptr != end && *r2.ptr != '.' && *r2.ptr != '-' && *r2.ptr != '+') return std::nullopt;
  return v;
}

Json VersionDocument(const ServerVersion& version) {
  return Json{{"major", std::to_string(version.major)},
              {"minor", std::to_string(version.minor)},
              {"gitVersion", version.gitVersion},
              {"gitCommit", "0000000000000000000000000000000000000000"},
              {"gitTreeState", "clean"},
              {"buildDate", "2024-01-01T00:00:00Z"},
              {"goVersion", "go1.22.0"},
              {"compiler", "gc"},
              {"platform", "linux/amd64"}};
}

Json CoreVersionsDocument(const std::string& serverAddress) {
  return Json{{"kind", "APIVersions"},
              {"versions", Json::array({"v1"})},
              {"serverAddressByClientCIDRs",
               Json::array({Json{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", serverAddress}}})}};
}

Json GroupListDocument(const ResourceRegistry& registry) {
  Json groups = Json::array();
  for (const auto& g : registry.Groups()) {
    // The core group has no place in this list; clients find it through CoreVersionsDocument.
    if (!g.name.empty()) groups.push_back(groupEntry(g));
  }
  return Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

Json GroupDocument(const ResourceRegistry& registry, const std::string& group) {
  for (const auto& g : registry.Groups()) {
    // An empty name is refused even if the registry holds the core group, which has no APIGroup
    // document of its own.
    if (g.name == group && !group.empty()) {
      Json doc = groupEntry(g);
      doc["kind"] = "APIGroup";
      doc["apiVersion"] = "v1";
      return doc;
    }
  }
  return nullptr;
}

Json ResourceListDocument(const ResourceRegistry& registry, const std::string& group, const std::string& version) {
  if (!registry.ServesGroupVersion(group, version)) return nullptr;
  Json resources = Json::array();
  for (const auto& t : registry.InGroupVersion(group, version)) {
    Json r = {{"name", t->plural},
              {"singularName", t->singular},
              {"namespaced", t->namespaced},
              {"kind", t->kind},
              {"verbs", t->verbs}};
    if (!t->shortNames.empty()) r["shortNames"] = t->shortNames;
    if (!t->categories.empty()) r["categories"] = t->categories;
    resources.push_back(std::move(r));
    // Subresources are entries of their own, placed right after their parent. This one names its
    // group and version because a Scale belongs to autoscaling/v1, not to the group version being
    // listed; the status entry below uses the parent's kind and needs neither.
    if (HasScaleSubresource(*t)) {
      resources.push_back(Json{{"name", t->plural + "/scale"},
                               {"singularName", ""},
                               {"namespaced", t->namespaced},
                               {"group", "autoscaling"},
                               {"version", "v1"},
                               {"kind", "Scale"},
                               {"verbs", Json::array({"get", "patch", "update"})}});
    }
    if (t->hasStatus) {
      resources.push_back(Json{{"name", t->plural + "/status"},
                               {"singularName", ""},
                               {"namespaced", t->namespaced},
                               {"kind", t->kind},
                               {"verbs", Json::array({"get", "patch", "update"})}});
    }
    // The group is compared too, so that a custom resource that happens to be called namespaces
    // does not gain a finalize entry.
    if (t->group.empty() && t->plural == "namespaces") {
      resources.push_back(Json{{"name", "namespaces/finalize"},
                               {"singularName", ""},
                               {"namespaced", false},
                               {"kind", "Namespace"},
                               {"verbs", Json::array({"update"})}});
    }
  }
  return Json{{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", group.empty() ? version : group + "/" + version},
              {"resources", resources}};
}

}  // namespace kube::sim

namespace kube::sim {

namespace {

std::string gvPath(const std::string& group, const std::string& version) {
  return group.empty() ? "api/" + version : "apis/" + group + "/" + version;
}

}  // namespace

Json OpenAPIV3GroupVersion(const ResourceRegistry& registry, const std::string& group, const std::string& version) {
  if (!registry.ServesGroupVersion(group, version)) return nullptr;
  Json paths = Json::object();
  Json params = Json::array({Json{{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                             Json{{"name", "dryRun"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
                             Json{{"name", "fieldManager"}, {"in", "query"}, {"schema", {{"type", "string"}}}}});
  for (const auto& t : registry.InGroupVersion(group, version)) {
    // Gives "/apis/apps/v1/namespaces/{namespace}/deployments" for a namespaced type, and
    // "/api/v1/nodes" for a cluster-wide one. The braces are literal OpenAPI path parameters.
    std::string base = "/" + gvPath(group, version) + (t->namespaced ? "/namespaces/{namespace}/" : "/") + t->plural;
    Json gvk = {{"group", t->group}, {"version", t->version}, {"kind", t->kind}};
    Json op = {{"x-kubernetes-group-version-kind", gvk},
               {"parameters", params},
               {"responses", {{"200", {{"description", "OK"}}}}}};
    paths[base + "/{name}"] = Json{{"patch", op}};
    if (t->hasStatus) paths[base + "/{name}/status"] = Json{{"patch", op}};
  }
  return Json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", "unversioned"}}},
              {"paths", paths},
              {"components", {{"schemas", Json::object()}}}};
}

Json OpenAPIV3Root(const ResourceRegistry& registry) {
  Json paths = Json::object();
  for (const auto& g : registry.Groups()) {
    for (const auto& v : g.versions) {
      std::string p = gvPath(g.name, v);
      // The hash covers the whole document, so the URL changes when a resource is added to the
      // group version and a client caching by URL fetches it again. std::hash promises equal
      // results only within one run of the program, so the value must not be stored or compared
      // across runs.
      std::size_t hash = std::hash<std::string>{}(DumpJson(OpenAPIV3GroupVersion(registry, g.name, v)));
      paths[p] = Json{{"serverRelativeURL", "/openapi/v3/" + p + "?hash=" + std::to_string(hash)}};
    }
  }
  return Json{{"paths", paths}};
}

}  // namespace kube::sim
