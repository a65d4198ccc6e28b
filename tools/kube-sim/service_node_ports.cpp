#include "service_node_ports.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace kube::sim {

namespace {

// The client's body has not been defaulted yet on update, so unset fields read as their
// defaults would.
std::string typeOf(const Json& spec) {
  auto it = spec.find("type");
  return it != spec.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>() : "ClusterIP";
}

bool needsNodePort(const Json& spec) {
  const std::string type = typeOf(spec);
  return type == "NodePort" || type == "LoadBalancer";
}

// Whether ports without a node port get one; a LoadBalancer may opt out.
bool allocatesNodePorts(const Json& spec) {
  if (typeOf(spec) == "NodePort") return true;
  if (typeOf(spec) != "LoadBalancer") return false;
  auto it = spec.find("allocateLoadBalancerNodePorts");
  return it == spec.end() || !it->is_boolean() || it->get<bool>();
}

bool needsHealthCheck(const Json& spec) {
  auto it = spec.find("externalTrafficPolicy");
  return typeOf(spec) == "LoadBalancer" && it != spec.end() && *it == "Local";
}

std::int64_t intOf(const Json& obj, const char* field) {
  auto it = obj.find(field);
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A port whose nodePort is there but no number is left alone, for validation to name.
bool usablePort(const Json& p) {
  if (!p.is_object()) return false;
  auto it = p.find("nodePort");
  return it == p.end() || it->is_null() || it->is_number_integer();
}

Json* portsOf(Json& spec) {
  auto it = spec.find("ports");
  return it != spec.end() && it->is_array() ? &*it : nullptr;
}

std::set<std::int64_t> nodePortSet(const Json& spec) {
  std::set<std::int64_t> out;
  if (auto it = spec.find("ports"); it != spec.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_object() && intOf(p, "nodePort") != 0) out.insert(intOf(p, "nodePort"));
    }
  }
  return out;
}

// Every node port a Service holds: its ports' and its health check's.
std::set<std::int64_t> heldBy(const Json& spec) {
  auto out = nodePortSet(spec);
  if (std::int64_t hc = intOf(spec, "healthCheckNodePort"); hc != 0) out.insert(hc);
  return out;
}

std::set<std::int64_t> heldByService(const Json* svc) {
  const Json* spec = svc ? NestedField(*svc, {"spec"}) : nullptr;
  return spec != nullptr && spec->is_object() ? heldBy(*spec) : std::set<std::int64_t>{};
}

FieldCause internalError(std::string message) { return FieldCause{"", std::move(message), ""}; }

FieldCause portRefused(std::size_t i, std::int64_t port, const std::string& why) {
  return FieldInvalid(fmt::format("spec.ports[{}].nodePort", i), std::to_string(port), why);
}

// The ports one request takes, held in the allocator while the request is worked out (so
// that no two of its ports get the same one) and handed back when it is done: the store
// reserves what the stored object holds when it commits.
class Tentative {
 public:
  explicit Tentative(NodePortAllocator& alloc) : alloc_(alloc) {}
  ~Tentative() {
    for (auto p : taken_) alloc_.Release(p);
  }
  Tentative(const Tentative&) = delete;
  Tentative& operator=(const Tentative&) = delete;

  std::optional<std::string> Take(std::int64_t port) {
    if (auto why = alloc_.CheckFree(port)) return why;
    alloc_.Reserve(port);
    taken_.push_back(port);
    return std::nullopt;
  }
  std::optional<int> Next() {
    auto port = alloc_.PickFree();
    if (port) {
      alloc_.Reserve(*port);
      taken_.push_back(*port);
    }
    return port;
  }

 private:
  NodePortAllocator& alloc_;
  std::vector<std::int64_t> taken_;
};

// A new Service: ports of the same number share one node port, the one a client asked for
// on any of them if it did.
std::vector<FieldCause> allocateOnCreate(Tentative& op, Json& spec) {
  const bool allocates = allocatesNodePorts(spec);
  Json* list = portsOf(spec);
  if (list == nullptr) return {};
  Json& ports = *list;
  std::map<std::int64_t, std::int64_t> byPort;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Json& p = ports[i];
    if (!usablePort(p)) continue;
    const std::int64_t nodePort = intOf(p, "nodePort");
    if (nodePort == 0 && !allocates) continue;
    const std::int64_t port = intOf(p, "port");
    const std::int64_t shared = byPort[port];
    if (shared == 0) {
      std::int64_t requested = 0;
      for (const auto& q : ports) {
        if (q.is_object() && intOf(q, "port") == port && intOf(q, "nodePort") != 0) {
          requested = intOf(q, "nodePort");
          break;
        }
      }
      if (requested != 0) {
        if (auto why = op.Take(requested)) return {portRefused(i, requested, *why)};
        p["nodePort"] = requested;
        byPort[port] = requested;
      } else {
        auto next = op.Next();
        if (!next) return {internalError("failed to allocate a nodePort: range is full")};
        p["nodePort"] = *next;
        byPort[port] = *next;
      }
    } else if (nodePort != shared) {
      if (nodePort == 0) {
        p["nodePort"] = shared;
      } else if (auto why = op.Take(nodePort)) {
        return {portRefused(i, nodePort, *why)};
      }
    }
  }
  return {};
}

// An updated Service: node ports it held already stay its own, new ones are taken.
std::vector<FieldCause> allocateOnUpdate(Tentative& op, Json& spec, const Json& oldSpec) {
  const bool allocates = allocatesNodePorts(spec);
  const auto held = heldBy(oldSpec);
  std::set<std::int64_t> takenHere;
  std::set<std::pair<std::string, std::int64_t>> seen;
  Json* list = portsOf(spec);
  if (list == nullptr) return {};
  Json& ports = *list;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Json& p = ports[i];
    if (!usablePort(p)) continue;
    std::int64_t nodePort = intOf(p, "nodePort");
    if (nodePort == 0 && !allocates) continue;
    if (nodePort != 0) {
      if (!held.contains(nodePort) && !takenHere.contains(nodePort)) {
        if (auto why = op.Take(nodePort)) return {portRefused(i, nodePort, *why)};
        takenHere.insert(nodePort);
      }
    } else {
      auto next = op.Next();
      if (!next) return {internalError("failed to allocate a nodePort: range is full")};
      nodePort = *next;
      p["nodePort"] = nodePort;
    }
    std::string protocol = p.value("protocol", "");
    if (protocol.empty()) protocol = "TCP";
    if (!seen.insert({protocol, nodePort}).second) {
      return {internalError(fmt::format("duplicate nodePort: {{{} {}}}", protocol, nodePort))};
    }
  }
  return {};
}

std::vector<FieldCause> allocateHealthCheck(Tentative& op, Json& spec) {
  if (std::int64_t requested = intOf(spec, "healthCheckNodePort"); requested != 0) {
    if (auto why = op.Take(requested)) {
      return {internalError(fmt::format("failed to allocate requested HealthCheck NodePort {}: {}", requested, *why))};
    }
    return {};
  }
  auto next = op.Next();
  if (!next) return {internalError("failed to allocate a HealthCheck NodePort 0: range is full")};
  spec["healthCheckNodePort"] = *next;
  return {};
}

// What the registry does before allocating on update: node ports a Service no longer
// needs are dropped unless the client asked for new ones (which validation then refuses),
// and those a client left out are kept, matched by port name.
void carryOver(Json& spec, const Json& oldSpec) {
  Json* list = portsOf(spec);
  Json noPorts = Json::array();
  Json& ports = list != nullptr ? *list : noPorts;
  if (needsNodePort(oldSpec) && !needsNodePort(spec)) {
    const auto before = nodePortSet(oldSpec);
    const auto now = nodePortSet(spec);
    if (std::includes(before.begin(), before.end(), now.begin(), now.end())) {
      for (auto& p : ports) {
        if (p.is_object()) p.erase("nodePort");
      }
    }
  }
  if (needsHealthCheck(oldSpec) && !needsHealthCheck(spec) &&
      intOf(spec, "healthCheckNodePort") == intOf(oldSpec, "healthCheckNodePort")) {
    spec.erase("healthCheckNodePort");
  }
  if (needsNodePort(oldSpec) && needsNodePort(spec)) {
    const auto before = nodePortSet(oldSpec);
    const auto now = nodePortSet(spec);
    std::set<std::int64_t> inBoth;
    std::set_intersection(before.begin(), before.end(), now.begin(), now.end(), std::inserter(inBoth, inBoth.begin()));
    std::map<std::string, std::int64_t> byName;
    if (auto it = oldSpec.find("ports"); it != oldSpec.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (p.is_object()) byName[p.value("name", "")] = intOf(p, "nodePort");
      }
    }
    for (auto& p : ports) {
      if (!usablePort(p) || intOf(p, "nodePort") != 0) continue;
      auto it = byName.find(p.value("name", ""));
      if (it != byName.end() && it->second != 0 && !inBoth.contains(it->second)) p["nodePort"] = it->second;
    }
  }
  if (needsHealthCheck(oldSpec) && needsHealthCheck(spec) && intOf(spec, "healthCheckNodePort") == 0 &&
      intOf(oldSpec, "healthCheckNodePort") != 0) {
    spec["healthCheckNodePort"] = oldSpec["healthCheckNodePort"];
  }
}

}  // namespace

std::vector<FieldCause> AssignServiceNodePorts(NodePortAllocator& alloc, Json& svc, const Json* old) {
  if (!svc.is_object() || !svc.contains("spec") || !svc["spec"].is_object()) return {};
  Json& spec = svc["spec"];
  const Json* oldSpec = old ? NestedField(*old, {"spec"}) : nullptr;
  if (oldSpec != nullptr && !oldSpec->is_object()) oldSpec = nullptr;
  if (oldSpec != nullptr) carryOver(spec, *oldSpec);

  Tentative op(alloc);
  if (needsNodePort(spec)) {
    auto causes = oldSpec ? allocateOnUpdate(op, spec, *oldSpec) : allocateOnCreate(op, spec);
    if (!causes.empty()) return causes;
  }
  if (needsHealthCheck(spec) && (oldSpec == nullptr || !needsHealthCheck(*oldSpec)))
    return allocateHealthCheck(op, spec);
  return {};
}

void CommitServiceNodePorts(NodePortAllocator& alloc, const Json* svc, const Json* old) {
  const auto now = heldByService(svc);
  for (auto p : heldByService(old)) {
    if (!now.contains(p)) alloc.Release(p);
  }
  for (auto p : now) alloc.Reserve(p);
}

}  // namespace kube::sim
