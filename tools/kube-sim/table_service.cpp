#include "table_service.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "table_duration.h"

namespace kube::sim {

namespace {

// Collects the string elements of a JSON array in document order. A null pointer, as for an absent
// field, or a value that is not an array gives an empty vector, so callers can pass a lookup
// result without checking it.
std::vector<std::string> strings(const Json* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& v : *list) {
    // Elements of other types are skipped, because get<std::string>() throws on them.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Joins with a bare comma and no space, and gives "" for an empty list, which is why callers test
// for empty first and choose their own placeholder.
std::string joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

// Ingress addresses, an IP before a hostname, sorted and without repeats. The server sends
// them whole: only kubectl's own printer clips them when not wide.
std::vector<std::string> ingressAddresses(const Json& svc) {
  std::set<std::string> out;
  const Json* ingress = NestedField(svc, {"status", "loadBalancer", "ingress"});
  if (ingress != nullptr && ingress->is_array()) {
    for (const auto& i : *ingress) {
      const std::string ip = NestedStringOr(i, {"ip"});
      const std::string host = NestedStringOr(i, {"hostname"});
      // An entry adds at most one address: with both fields set the hostname is dropped, and with
      // neither the entry adds nothing.
      if (!ip.empty()) {
        out.insert(ip);
      } else if (!host.empty()) {
        out.insert(host);
      }
    }
  }
  return {out.begin(), out.end()};
}

// Which fields count depends on spec.type, so the same externalIPs can be shown for one type and
// ignored for another.
std::string externalIP(const Json& svc) {
  const std::string type = NestedStringOr(svc, {"spec", "type"});
  const auto external = strings(NestedField(svc, {"spec", "externalIPs"}));
  if (type == "ClusterIP" || type == "NodePort") return external.empty() ? "<none>" : joined(external);
  if (type == "LoadBalancer") {
    auto all = ingressAddresses(svc);
    all.insert(all.end(), external.begin(), external.end());
    return all.empty() ? "<pending>" : joined(all);
  }
  // For this type spec.externalIPs, although already read, plays no part in the cell.
  if (type == "ExternalName") return NestedStringOr(svc, {"spec", "externalName"});
  // Reached when spec.type is missing or is none of the four types handled above.
  return "<unknown>";
}

// Reads an integer field, with 0 standing for absent or not an integer; a number stored as
// floating point, such as 80.0, also gives 0. portsCell relies on that 0 to mean that no node port
// is set.
std::int64_t intOf(const Json& obj, const char* field) {
  auto it = obj.find(field);
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string portsCell(const Json& svc) {
  std::vector<std::string> parts;
  const Json* ports = NestedField(svc, {"spec", "ports"});
  if (ports != nullptr && ports->is_array()) {
    for (const auto& p : *ports) {
      // This check must precede the field reads, since value() throws when called on anything but
      // an object.
      if (!p.is_object()) continue;
      const std::string protocol = p.value("protocol", "");
      const std::int64_t nodePort = intOf(p, "nodePort");
      // Port 80 with node port 30080 over TCP prints "80:30080/TCP"; without a node port it prints
      // "80/TCP".
      parts.push_back(nodePort > 0 ? fmt::format("{}:{}/{}", intOf(p, "port"), nodePort, protocol)
                                   : fmt::format("{}/{}", intOf(p, "port"), protocol));
    }
  }
  return parts.empty() ? "<none>" : joined(parts);
}

// A selector map in labels.FormatLabels' form: keys in order, "<none>" when empty.
std::string selectorCell(const Json& svc) {
  std::vector<std::string> parts;
  const Json* sel = NestedField(svc, {"spec", "selector"});
  if (sel != nullptr && sel->is_object()) {
    // A value that is not a string keeps its key and prints as "key=". The labels app: web and
    // tier: db print as "app=web,tier=db".
    for (const auto& [k, v] : sel->items()) parts.push_back(k + "=" + (v.is_string() ? v.get<std::string>() : ""));
  }
  return parts.empty() ? "<none>" : joined(parts);
}

}  // namespace

// Cells are matched to columns by position, so the seven columns here and the seven values in the
// row function must stay in the same order; adding or moving one means changing both.
TablePrinter ServicePrinter() {
  return {{NameColumn(),
           {"Type", "string", "",
            "type determines how the Service is exposed. Defaults to ClusterIP. Valid options are ExternalName, "
            "ClusterIP, NodePort, and LoadBalancer. \"ClusterIP\" allocates a cluster-internal IP address for "
            "load-balancing to endpoints. Endpoints are determined by the selector or if that is not specified, by "
            "manual construction of an Endpoints object or EndpointSlice objects. If clusterIP is \"None\", no "
            "virtual IP is allocated and the endpoints are published as a set of endpoints rather than a virtual "
            "IP. \"NodePort\" builds on ClusterIP and allocates a port on every node which routes to the same "
            "endpoints as the clusterIP. \"LoadBalancer\" builds on NodePort and creates an external load-balancer "
            "(if supported in the current cloud) which routes to the same endpoints as the clusterIP. "
            "\"ExternalName\" aliases this service to the specified externalName. Several other fields do not "
            "apply to ExternalName services. More info: "
            "https://kubernetes.io/docs/concepts/services-networking/service/#publishing-services-service-types",
            0},
           {"Cluster-IP", "string", "",
            "clusterIP is the IP address of the service and is usually assigned randomly. If an address is "
            "specified manually, is in-range (as per system configuration), and is not in use, it will be "
            "allocated to the service; otherwise creation of the service will fail. This field may not be changed "
            "through updates unless the type field is also being changed to ExternalName (which requires this "
            "field to be blank) or the type field is being changed from ExternalName (in which case this field may "
            "optionally be specified, as describe above).  Valid values are \"None\", empty string (\"\"), or a "
            "valid IP address. Setting this to \"None\" makes a \"headless service\" (no virtual IP), which is "
            "useful when direct endpoint connections are preferred and proxying is not required.  Only applies to "
            "types ClusterIP, NodePort, and LoadBalancer. If this field is specified when creating a Service of "
            "type ExternalName, creation will fail. This field will be wiped when updating a Service to type "
            "ExternalName. More info: "
            "https://kubernetes.io/docs/concepts/services-networking/service/#virtual-ips-and-service-proxies",
            0},
           {"External-IP", "string", "",
            "externalIPs is a list of IP addresses for which nodes in the cluster will also accept traffic for "
            "this service.  These IPs are not managed by Kubernetes.  The user is responsible for ensuring that "
            "traffic arrives at a node with this IP.  A common example is external load-balancers that are not "
            "part of the Kubernetes system.",
            0},
           {"Port(s)", "string", "",
            "The list of ports that are exposed by this service. More info: "
            "https://kubernetes.io/docs/concepts/services-networking/service/#virtual-ips-and-service-proxies",
            0},
           {"Age", "string", "", kCreationTimestampDescription, 0},
           {"Selector", "string", "",
            "Route service traffic to pods with label keys and values matching this selector. If empty or not "
            "present, the service is assumed to have an external process managing its endpoints, which Kubernetes "
            "will not modify. Only applies to types ClusterIP, NodePort, and LoadBalancer. Ignored if type is "
            "ExternalName. More info: https://kubernetes.io/docs/concepts/services-networking/service/",
            1}},
          [](const Json& svc, TableClock::time_point now) {
            const auto ips = strings(NestedField(svc, {"spec", "clusterIPs"}));
            return TableRowCells{Json::array({GetName(svc), NestedStringOr(svc, {"spec", "type"}),
                                              ips.empty() ? std::string("<none>") : ips.front(), externalIP(svc),
                                              portsCell(svc), AgeCell(svc, now), selectorCell(svc)}),
                                 {}};
          }};
}

}  // namespace kube::sim
