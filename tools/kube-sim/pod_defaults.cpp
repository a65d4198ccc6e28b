/*
 * Fills in the values a pod spec leaves out, in place on its JSON, and derives the status of a new
 * pod. DefaultPodSpec sets the pod-level fields and then walks containers and volumes; DefaultPod
 * runs it first and adds what applies to a Pod alone. The helpers skip absent or mistyped nodes
 * instead of failing. Image references are parsed by a small chain of checks whose outcome only
 * decides the pull policy, while the QoS class is computed from the containers' requests and
 * limits.
 */
#include "pod_defaults.h"

#include <algorithm>
#include <cctype>

#include "kube/core/quantity.h"

namespace kube::sim {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// The cast matters because isalnum is undefined for negative char values, which bytes above 127
// can be.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// One path component of a repository name: lower-case alphanumerics joined by ".", "_",
// "__" or runs of "-".
bool isPathComponent(std::string_view c) {
  // Checking both ends first also keeps the look-ahead below in range: a separator is never the
  // last character, so c[i + run] exists.
  if (c.empty() || !isLowerAlnum(c.front()) || !isLowerAlnum(c.back())) return false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (isLowerAlnum(c[i])) continue;
    if (c[i] == '-') continue;
    if (c[i] == '.' || c[i] == '_') {
      std::size_t run = 1;
      while (i + run < c.size() && c[i + run] == '_' && c[i] == '_') ++run;
      // "a.b" has a run of 1 and "a__b" a run of 2, both accepted. "a___b" has a run of 3 and
      // fails, as does "a._b", where the dot is followed by another separator.
      if (run > 2 || !isLowerAlnum(c[i + run])) return false;
      // The loop's own increment steps over the last character of the run, hence the minus one.
      i += run - 1;
      continue;
    }
    return false;
  }
  return true;
}

bool isDomain(std::string_view d) {
  // Only a numeric port may follow the last colon: "localhost:5000" leaves "localhost" to be
  // checked as a host, while "localhost:" fails on its empty port.
  if (auto colon = d.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = d.substr(colon + 1);
    if (port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return false;
    }
    d = d.substr(0, colon);
  }
  while (true) {
    // Each dot-separated label must start and end with an alphanumeric and may hold dashes
    // between, so "a..b" fails on its empty middle label.
    auto dot = d.find('.');
    std::string_view part = d.substr(0, dot);
    if (part.empty() || !isAlnum(part.front()) || !isAlnum(part.back())) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    d.remove_prefix(dot + 1);
  }
}

bool isTag(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  auto word = [](char c) { return isAlnum(c) || c == '_'; };
  // Dots and dashes are allowed except in first place: "v1.2-rc" is a tag, "-rc" is not.
  return word(t.front()) && std::all_of(t.begin(), t.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

bool isDigest(std::string_view d) {
  auto colon = d.find(':');
  // A digest needs a non-empty part before the colon, as in "sha256:...", and at least 32 hex
  // digits after it.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view hex = d.substr(colon + 1);
  return hex.size() >= 32 &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool isRepository(std::string_view name) {
  // The length limit covers the whole name, including the registry host that is stripped off
  // further down.
  if (name.empty() || name.size() > 255) return false;
  if (name.size() == 64 &&
      std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return false;  // an image id, which a reference may not be
  }
  auto slash = name.find('/');
  if (slash != std::string_view::npos) {
    std::string_view first = name.substr(0, slash);
    // The first component is a registry host only if it has a dot, a colon or an upper-case
    // letter, or is "localhost". So "example.com/app" loses its host before the path check, while
    // "library/nginx" is checked as two path components.
    bool domain =
        first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
        std::any_of(first.begin(), first.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
    if (domain) {
      if (!isDomain(first)) return false;
      name.remove_prefix(slash + 1);
    }
  }
  while (true) {
    auto s = name.find('/');
    if (!isPathComponent(name.substr(0, s))) return false;
    if (s == std::string_view::npos) return true;
    name.remove_prefix(s + 1);
  }
}

// Only an absent key is filled: a field present as null or "" stays as it is. Use setIfEmpty where
// those should count as missing too.
void setIfMissing(Json& obj, const char* field, Json value) {
  if (!obj.contains(field)) obj[field] = std::move(value);
}

// Accepts a null pointer so that the result of NestedField can be passed straight in. Elements
// that are not objects are skipped, and f gets a reference into the list, so its changes land in
// the pod.
template <class F>
void forEachObject(Json* list, F&& f) {
  if (list == nullptr || !list->is_array()) return;
  for (auto& item : *list) {
    if (item.is_object()) f(item);
  }
}

// The pointer leads into obj itself, so writing through it changes the pod; null covers both an
// absent field and one of another type.
Json* objectField(Json& obj, const char* field) {
  auto it = obj.find(field);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

void defaultFieldRef(Json& holder) {
  if (Json* ref = objectField(holder, "fieldRef")) setIfMissing(*ref, "apiVersion", "v1");
  // A Quantity is a struct, so an absent divisor is written back as its zero value.
  if (Json* ref = objectField(holder, "resourceFieldRef")) setIfMissing(*ref, "divisor", "0");
}

// Shared by the downwardAPI volume and the downwardAPI source of a projected volume, whose items
// have the same shape.
void defaultDownwardItems(Json& source) {
  forEachObject(NestedField(source, {"items"}), [](Json& item) { defaultFieldRef(item); });
}

void defaultHttpGet(Json& handler) {
  if (Json* get = objectField(handler, "httpGet")) {
    setIfMissing(*get, "path", "/");
    setIfMissing(*get, "scheme", "HTTP");
  }
}

// The handler's defaults come first, but the order is immaterial, as no setting here depends on
// another.
void defaultProbe(Json& probe) {
  defaultHttpGet(probe);
  if (Json* grpc = objectField(probe, "grpc")) setIfMissing(*grpc, "service", "");
  setIfMissing(probe, "timeoutSeconds", 1);
  setIfMissing(probe, "periodSeconds", 10);
  setIfMissing(probe, "successThreshold", 1);
  setIfMissing(probe, "failureThreshold", 3);
}

// Resource lists are written back in canonical form, as every quantity is.
void canonicalizeResources(Json& container) {
  Json* resources = objectField(container, "resources");
  if (resources == nullptr) return;
  for (const char* list : {"limits", "requests"}) {
    Json* values = objectField(*resources, list);
    if (values == nullptr) continue;
    for (auto& [name, value] : values->items()) {
      // A value that does not parse as a quantity is left as written. The loop variable refers
      // into the object, so the assignment rewrites the entry in place.
      if (auto q = Quantity::FromJson(value)) value = q->String();
    }
  }
}

void defaultContainer(Json& c) {
  // An empty string counts as missing here. A container without an image passes "" on, which is no
  // valid repository name and therefore yields IfNotPresent.
  if (!c.contains("imagePullPolicy") || c["imagePullPolicy"] == "") {
    c["imagePullPolicy"] = DefaultPullPolicy(c.value("image", ""));
  }
  if (!c.contains("terminationMessagePath") || c["terminationMessagePath"] == "") {
    c["terminationMessagePath"] = "/dev/termination-log";
  }
  if (!c.contains("terminationMessagePolicy") || c["terminationMessagePolicy"] == "") {
    c["terminationMessagePolicy"] = "File";
  }
  forEachObject(NestedField(c, {"ports"}), [](Json& p) {
    if (!p.contains("protocol") || p["protocol"] == "") p["protocol"] = "TCP";
  });
  forEachObject(NestedField(c, {"env"}), [](Json& e) {
    if (Json* from = objectField(e, "valueFrom")) defaultFieldRef(*from);
  });
  for (const char* probe : {"livenessProbe", "readinessProbe", "startupProbe"}) {
    if (Json* p = objectField(c, probe)) defaultProbe(*p);
  }
  if (Json* lifecycle = objectField(c, "lifecycle")) {
    for (const char* hook : {"postStart", "preStop"}) {
      // Of a lifecycle hook's handlers only httpGet has defaults, so the probe function, which
      // would add timings, is not used.
      if (Json* h = objectField(*lifecycle, hook)) defaultHttpGet(*h);
    }
  }
  canonicalizeResources(c);
}

// Octal in the source, but JSON has no octal form: the mode is written out as 420.
constexpr int kDefaultMode = 0644;

void defaultVolume(Json& v) {
  static constexpr const char* kSources[] = {"hostPath",
                                             "emptyDir",
                                             "gcePersistentDisk",
                                             "awsElasticBlockStore",
                                             "gitRepo",
                                             "secret",
                                             "nfs",
                                             "iscsi",
                                             "glusterfs",
                                             "persistentVolumeClaim",
                                             "rbd",
                                             "flexVolume",
                                             "cinder",
                                             "cephfs",
                                             "flocker",
                                             "downwardAPI",
                                             "fc",
                                             "azureFile",
                                             "configMap",
                                             "vsphereVolume",
                                             "quobyte",
                                             "azureDisk",
                                             "photonPersistentDisk",
                                             "projected",
                                             "portworxVolume",
                                             "scaleIO",
                                             "storageos",
                                             "csi",
                                             "ephemeral",
                                             "image"};
  // A source given as null counts as absent, so a volume with just a name, or with "emptyDir":
  // null, becomes an empty emptyDir. A source type absent from this list would get an emptyDir
  // beside it, so new ones must be added here.
  bool any = std::any_of(std::begin(kSources), std::end(kSources),
                         [&](const char* s) { return v.contains(s) && !v[s].is_null(); });
  if (!any) v["emptyDir"] = Json::object();
  // These lookups run after the fallback above, and each one touches just the source that is
  // present.
  if (Json* s = objectField(v, "secret")) setIfMissing(*s, "defaultMode", kDefaultMode);
  if (Json* s = objectField(v, "configMap")) setIfMissing(*s, "defaultMode", kDefaultMode);
  if (Json* s = objectField(v, "downwardAPI")) {
    setIfMissing(*s, "defaultMode", kDefaultMode);
    defaultDownwardItems(*s);
  }
  if (Json* s = objectField(v, "hostPath")) setIfMissing(*s, "type", "");
  if (Json* s = objectField(v, "iscsi")) setIfMissing(*s, "iscsiInterface", "default");
  if (Json* s = objectField(v, "rbd")) {
    setIfMissing(*s, "pool", "rbd");
    setIfMissing(*s, "user", "admin");
    setIfMissing(*s, "keyring", "/etc/ceph/keyring");
  }
  if (Json* s = objectField(v, "azureDisk")) {
    setIfMissing(*s, "cachingMode", "ReadWrite");
    setIfMissing(*s, "fsType", "ext4");
    setIfMissing(*s, "readOnly", false);
    setIfMissing(*s, "kind", "Shared");
  }
  if (Json* s = objectField(v, "projected")) {
    setIfMissing(*s, "defaultMode", kDefaultMode);
    forEachObject(NestedField(*s, {"sources"}), [](Json& src) {
      if (Json* d = objectField(src, "downwardAPI")) defaultDownwardItems(*d);
      if (Json* t = objectField(src, "serviceAccountToken")) setIfMissing(*t, "expirationSeconds", 3600);
    });
  }
}

void setIfEmpty(Json& obj, const char* field, Json value) {
  // Unlike setIfMissing, this also replaces null and the empty string.
  if (!obj.contains(field) || obj[field].is_null() || obj[field] == "") obj[field] = std::move(value);
}

// Ports on the host network are the container's own, so hostPort follows containerPort.
void defaultHostNetworkPorts(Json* containers) {
  forEachObject(containers, [](Json& c) {
    forEachObject(NestedField(c, {"ports"}), [](Json& p) {
      if (!p.contains("hostPort") && p.contains("containerPort")) p["hostPort"] = p["containerPort"];
    });
  });
}

// Requests a container leaves out are its limits, resource by resource.
void defaultRequestsFromLimits(Json* containers) {
  forEachObject(containers, [](Json& c) {
    const Json* limits = NestedField(c, {"resources", "limits"});
    if (limits == nullptr || !limits->is_object() || limits->empty()) return;
    // operator[] creates a missing requests entry as null, which the next line turns into an
    // object. With limits of cpu 1 and memory 1Gi and a request of cpu 500m, the result is cpu
    // 500m and memory 1Gi.
    Json& requests = c["resources"]["requests"];
    if (!requests.is_object()) requests = Json::object();
    for (const auto& [name, value] : limits->items()) {
      if (!requests.contains(name)) requests[name] = value;
    }
  });
}

bool hasAny(const Json& c, const char* list, const char* resource) {
  const Json* l = NestedField(c, {"resources", list});
  if (l == nullptr || !l->is_object()) return false;
  if (resource == nullptr) return !l->empty();
  auto it = l->find(resource);
  if (it == l->end()) return false;
  // A quantity that is zero or does not parse counts as not set, so "cpu": "0" does not lift a pod
  // out of BestEffort.
  auto q = Quantity::FromJson(*it);
  return q && !q->IsZero();
}

// The QoS class of the pod's containers and init containers, as the kubelet reckons it.
std::string qosClass(const Json& pod) {
  // Guaranteed is assumed until a container disproves it: one without a cpu or memory limit, or
  // with a request that differs from its limit, clears the flag for the whole pod.
  bool anyResource = false;
  bool guaranteed = true;
  for (const char* list : {"containers", "initContainers"}) {
    const Json* cs = NestedField(pod, {"spec", list});
    if (cs == nullptr || !cs->is_array()) continue;
    for (const auto& c : *cs) {
      for (const char* r : {"cpu", "memory"}) {
        bool req = hasAny(c, "requests", r);
        bool lim = hasAny(c, "limits", r);
        anyResource = anyResource || req || lim;
        if (!lim) {
          guaranteed = false;
          continue;
        }
        // A limit without a request keeps the pod Guaranteed, in line with requests defaulting to
        // limits. The amounts are compared as parsed quantities, not as text.
        if (req) {
          auto a = Quantity::FromJson(c["resources"]["requests"][r]);
          auto b = Quantity::FromJson(c["resources"]["limits"][r]);
          if (!a || !b || !(*a == *b)) guaranteed = false;
        }
      }
    }
  }
  // This test has to come first: a pod with no containers still has guaranteed set to true.
  if (!anyResource) return "BestEffort";
  return guaranteed ? "Guaranteed" : "Burstable";
}

}  // namespace

std::string DefaultPullPolicy(std::string_view image) {
  std::string_view name = image;
  std::string_view digest;
  // The digest is cut off before the tag is looked for, because it contains a colon of its own.
  if (auto at = name.find('@'); at != std::string_view::npos) {
    digest = name.substr(at + 1);
    name = name.substr(0, at);
    if (!isDigest(digest)) return "IfNotPresent";
  }
  std::string_view tag;
  auto colon = name.rfind(':');
  auto slash = name.rfind('/');
  // A colon before the last slash belongs to the registry's port: "localhost:5000/app" has no tag,
  // whereas "localhost:5000/app:v1" has the tag "v1".
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    tag = name.substr(colon + 1);
    name = name.substr(0, colon);
    if (!isTag(tag)) return "IfNotPresent";
  }
  if (!isRepository(name)) return "IfNotPresent";
  // Only a reference with neither tag nor digest is taken as latest. "app@sha256:..." keeps an
  // empty tag and gets IfNotPresent, but "app:latest@sha256:..." still gets Always.
  if (tag.empty() && digest.empty()) tag = "latest";
  return tag == "latest" ? "Always" : "IfNotPresent";
}

void DefaultPodSpec(Json& spec) {
  if (!spec.is_object()) return;
  setIfEmpty(spec, "dnsPolicy", "ClusterFirst");
  setIfEmpty(spec, "restartPolicy", "Always");
  if (!spec.contains("securityContext") || spec["securityContext"].is_null()) spec["securityContext"] = Json::object();
  if (!spec.contains("terminationGracePeriodSeconds") || spec["terminationGracePeriodSeconds"].is_null()) {
    spec["terminationGracePeriodSeconds"] = 30;
  }
  setIfEmpty(spec, "schedulerName", "default-scheduler");
  // serviceAccount is the old name of serviceAccountName: either one sets both.
  std::string sa = spec.value("serviceAccountName", "");
  if (sa.empty() && spec.contains("serviceAccount") && spec["serviceAccount"].is_string()) {
    sa = spec["serviceAccount"].get<std::string>();
  }
  // When both names are given and differ, serviceAccountName wins and overwrites the other.
  if (!sa.empty()) {
    spec["serviceAccountName"] = sa;
    spec["serviceAccount"] = sa;
  }
  for (const char* list : {"containers", "initContainers", "ephemeralContainers"}) {
    forEachObject(NestedField(spec, {list}), defaultContainer);
  }
  forEachObject(NestedField(spec, {"volumes"}), defaultVolume);
}

void DefaultPod(Json& pod) {
  Json* spec = objectField(pod, "spec");
  if (spec == nullptr) return;
  // Must run before the requests are copied below: it rewrites the limits in canonical form, so
  // the copies are canonical as well.
  DefaultPodSpec(*spec);
  if (!spec->contains("enableServiceLinks") || (*spec)["enableServiceLinks"].is_null()) {
    (*spec)["enableServiceLinks"] = true;
  }
  if (spec->value("hostNetwork", false)) {
    defaultHostNetworkPorts(NestedField(*spec, {"containers"}));
    defaultHostNetworkPorts(NestedField(*spec, {"initContainers"}));
  }
  // Ephemeral containers are left out here and in the port step above, though DefaultPodSpec does
  // give them their container defaults.
  defaultRequestsFromLimits(NestedField(*spec, {"containers"}));
  defaultRequestsFromLimits(NestedField(*spec, {"initContainers"}));
}

// Replaces the whole status, so anything the client sent there is dropped.
void SetNewPodStatus(Json& pod) { pod["status"] = Json{{"phase", "Pending"}, {"qosClass", qosClass(pod)}}; }

}  // namespace kube::sim
