#include "discovery.h"

#include <charconv>

namespace kube::sim {

namespace {

Json groupVersionEntry(const std::string& group, const std::string& version) {
  return Json{{"groupVersion", group.empty() ? version : group + "/" + version}, {"version", version}};
}

Json groupEntry(const ResourceRegistry::GroupInfo& g) {
  Json versions = Json::array();
  for (const auto& v : g.versions) versions.push_back(groupVersionEntry(g.name, v));
  return Json{{"name", g.name}, {"versions", versions}, {"preferredVersion", groupVersionEntry(g.name, g.versions.front())}};
}

}  // namespace

std::optional<ServerVersion> ParseServerVersion(const std::string& text) {
  if (text.size() < 4 || text[0] != 'v') return std::nullopt;
  ServerVersion v;
  v.gitVersion = text;
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size();
  auto r1 = std::from_chars(p, end, v.major);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != '.') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, end, v.minor);
  if (r2.ec != std::errc()) return std::nullopt;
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
    if (!g.name.empty()) groups.push_back(groupEntry(g));
  }
  return Json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

Json GroupDocument(const ResourceRegistry& registry, const std::string& group) {
  for (const auto& g : registry.Groups()) {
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
    if (t->hasStatus) {
      resources.push_back(Json{{"name", t->plural + "/status"},
                               {"singularName", ""},
                               {"namespaced", t->namespaced},
                               {"kind", t->kind},
                               {"verbs", Json::array({"get", "patch", "update"})}});
    }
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
