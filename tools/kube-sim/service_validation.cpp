/*
 * Checks a finished Service and gathers causes instead of stopping at the first, without changing
 * the object. Values are read as they stand after defaulting and address assignment, so a blank
 * protocol, type or sessionAffinity is an error here, not a cue to fill it in. Causes come out in
 * the order they are appended, which is why the ports are walked twice. The update check compares
 * old and new address lists and relies on omitted addresses having been carried over first;
 * otherwise leaving them out would look like unsetting them.
 */
#include "service_validation.h"

#include <set>

#include <fmt/format.h>

#include "go_values.h"
#include "kube/core/go_quote.h"
#include "kube/core/labels.h"
#include "metadata_validation.h"
#include "validation_helpers.h"

namespace kube::sim {

namespace {

// Falls back to a shared empty object, so a Service without a usable spec still runs through the
// checks and is told which fields are required.
const Json& specOf(const Json& svc) {
  static const Json empty = Json::object();
  auto it = svc.find("spec");
  return it != svc.end() && it->is_object() ? *it : empty;
}

const Json* clusterIPs(const Json& spec) {
  auto it = spec.find("clusterIPs");
  return it != spec.end() && it->is_array() ? &*it : nullptr;
}

// Keeps one entry per element, with an empty string for a non-string, so that positions match the
// indexes named in causes. None is kept too, which lets the update check notice a Service becoming
// headless or ceasing to be.
std::vector<std::string> ipList(const Json& spec) {
  std::vector<std::string> out;
  if (const Json* ips = clusterIPs(spec)) {
    for (const auto& ip : *ips) out.push_back(ip.is_string() ? ip.get<std::string>() : "");
  }
  return out;
}

bool headless(const Json& spec) { return StringField(spec, "clusterIP") == "None"; }

// The first character must be a letter, unlike in a DNS-1123 label: my-name passes, while 1abc and
// abc- do not. The empty test has to come first, because front() on an empty string is undefined.
bool isDNS1035Label(const std::string& v) {
  if (v.empty() || v.size() > 63 || !(v.front() >= 'a' && v.front() <= 'z')) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  return std::all_of(v.begin(), v.end(), ok) && v.back() != '-';
}

void validateName(const Json& svc, std::vector<FieldCause>& out) {
  const std::string name = StringField(svc.value("metadata", Json::object()), "name");
  // A missing name gives no cause here.
  if (name.empty()) return;
  if (name.size() > 63)
    out.push_back(FieldInvalid("metadata.name", GoQuote(name), "must be no more than 63 characters"));
  if (!isDNS1035Label(name)) {
    out.push_back(FieldInvalid(
        "metadata.name", GoQuote(name),
        "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an alphabetic "
        "character, and end with an alphanumeric character (e.g. 'my-name', or 'abc-123', regex used for "
        "validation is '[a-z]([-a-z0-9]*[a-z0-9])?')"));
  }
}

// names is shared by all ports of one Service, so the second port with a given name is the one
// reported as a duplicate. A lone port may go unnamed, but a name it does have is still checked.
void validatePort(const Json& p, const std::string& at, bool requireName, std::set<std::string>& names,
                  std::vector<FieldCause>& out) {
  const std::string name = StringField(p, "name");
  if (requireName && name.empty()) {
    out.push_back(FieldRequired(at + ".name", ""));
  } else if (!name.empty()) {
    for (const auto& e : DNS1123LabelErrors(name)) out.push_back(FieldInvalid(at + ".name", GoQuote(name), e));
    if (!names.insert(name).second) out.push_back(FieldDuplicate(at + ".name", GoQuote(name)));
  }
  // A missing or non-integer port reads as 0, and 0 is then the value shown in the cause.
  const Json port = p.value("port", Json(0));
  std::int64_t n = port.is_number_integer() ? port.get<std::int64_t>() : 0;
  if (!ValidPortNum(n)) out.push_back(FieldInvalid(at + ".port", std::to_string(n), kPortNumRange));
  const std::string protocol = StringField(p, "protocol");
  if (protocol.empty()) {
    out.push_back(FieldRequired(at + ".protocol", ""));
  } else if (protocol != "SCTP" && protocol != "TCP" && protocol != "UDP") {
    out.push_back(FieldNotSupported(at + ".protocol", protocol, {"SCTP", "TCP", "UDP"}));
  }
  // A string is taken as a port name and anything else as a number, so the string "80" is judged
  // by the naming rules and not by the numeric range.
  const Json target = p.value("targetPort", Json(0));
  if (target.is_string()) {
    const std::string t = target.get<std::string>();
    for (const auto& e : PortNameErrors(t)) out.push_back(FieldInvalid(at + ".targetPort", GoQuote(t), e));
  } else {
    std::int64_t t = target.is_number_integer() ? target.get<std::int64_t>() : 0;
    if (!ValidPortNum(t)) out.push_back(FieldInvalid(at + ".targetPort", std::to_string(t), kPortNumRange));
  }
}

}  // namespace

std::vector<FieldCause> ValidateService(const Json& svc) {
  std::vector<FieldCause> out;
  validateName(svc, out);
  const Json& spec = specOf(svc);
  const std::string type = StringField(spec, "type");
  // The contains test must come first, because operator[] on a const object requires the key to
  // exist.
  const Json* ports = spec.contains("ports") && spec["ports"].is_array() ? &spec["ports"] : nullptr;
  const bool isHeadless = headless(spec);
  if ((ports == nullptr || ports->empty()) && !isHeadless && type != "ExternalName") {
    out.push_back(FieldRequired("spec.ports", ""));
  }
  if ((type == "LoadBalancer" || type == "NodePort") && isHeadless) {
    out.push_back(
        FieldInvalid("spec.clusterIPs[0]", "\"None\"", fmt::format("may not be set to 'None' for {} services", type)));
  }
  if (type == "ExternalName") {
    // Addresses that were merely sent back unchanged when the type became ExternalName have been
    // erased during assignment, so what is left here was set by the request itself.
    if (!ipList(spec).empty())
      out.push_back(FieldForbidden("spec.clusterIPs", "may not be set for ExternalName services"));
    if (const Json* f = NestedField(spec, {"ipFamilies"}); f && f->is_array() && !f->empty()) {
      out.push_back(FieldForbidden("spec.ipFamilies", "may not be set for ExternalName services"));
    }
    if (const Json* p = NestedField(spec, {"ipFamilyPolicy"}); p && !p->is_null()) {
      out.push_back(FieldForbidden("spec.ipFamilyPolicy", "may not be set for ExternalName services"));
    }
    std::string cname = StringField(spec, "externalName");
    // One trailing dot is allowed for a fully qualified name: db.local. is checked and quoted as
    // db.local, while a lone dot becomes empty and counts as missing.
    if (cname.ends_with('.')) cname.pop_back();
    if (cname.empty()) {
      out.push_back(FieldRequired("spec.externalName", ""));
    } else {
      for (const auto& e : DNS1123SubdomainErrors(cname))
        out.push_back(FieldInvalid("spec.externalName", GoQuote(cname), e));
    }
  }
  std::set<std::string> names;
  if (ports != nullptr) {
    for (std::size_t i = 0; i < ports->size(); ++i) {
      validatePort((*ports)[i], fmt::format("spec.ports[{}]", i), ports->size() > 1, names, out);
    }
  }
  if (const Json* sel = NestedField(spec, {"selector"}); sel && sel->is_object()) {
    for (const auto& [k, v] : sel->items()) {
      for (const auto& e : ValidateLabelKey(k)) out.push_back(FieldInvalid("spec.selector", GoQuote(k), e));
      const std::string value = v.is_string() ? v.get<std::string>() : "";
      for (const auto& e : ValidateLabelValue(value)) out.push_back(FieldInvalid("spec.selector", GoQuote(value), e));
    }
  }
  const std::string affinity = StringField(spec, "sessionAffinity");
  if (affinity.empty()) {
    out.push_back(FieldRequired("spec.sessionAffinity", ""));
  } else if (affinity != "ClientIP" && affinity != "None") {
    out.push_back(FieldNotSupported("spec.sessionAffinity", affinity, {"ClientIP", "None"}));
  }
  if (affinity == "ClientIP") {
    const Json* t = NestedField(spec, {"sessionAffinityConfig", "clientIP", "timeoutSeconds"});
    // The timeout matters only for ClientIP affinity. A missing one reads as 0 and is refused, so
    // defaulting has to have filled it in.
    std::int64_t secs = t && t->is_number_integer() ? t->get<std::int64_t>() : 0;
    if (secs <= 0 || secs > 86400) {
      out.push_back(FieldInvalid("spec.sessionAffinityConfig.clientIP.timeoutSeconds", std::to_string(secs),
                                 "must be greater than 0 and less than 86400"));
    }
  }
  if (type.empty()) {
    out.push_back(FieldRequired("spec.type", ""));
  } else if (type != "ClusterIP" && type != "ExternalName" && type != "LoadBalancer" && type != "NodePort") {
    out.push_back(FieldNotSupported("spec.type", type, {"ClusterIP", "ExternalName", "LoadBalancer", "NodePort"}));
  }
  if (ports != nullptr) {
    // Ports clash only when both protocol and number match: TCP 53 beside UDP 53 is fine, but a
    // second TCP 80 is reported at its own index.
    std::set<std::pair<std::string, std::int64_t>> seen;
    for (std::size_t i = 0; i < ports->size(); ++i) {
      const Json& p = (*ports)[i];
      const std::string at = fmt::format("spec.ports[{}]", i);
      const Json nodePort = p.value("nodePort", Json(0));
      // Node ports left over from an earlier NodePort or LoadBalancer type are removed before
      // validation if the client added no new ones. A 0 counts as unset.
      if (type == "ClusterIP" && nodePort.is_number_integer() && nodePort.get<std::int64_t>() != 0) {
        out.push_back(FieldForbidden(at + ".nodePort", "may not be used when `type` is 'ClusterIP'"));
      }
      const Json port = p.value("port", Json(0));
      std::pair<std::string, std::int64_t> key{StringField(p, "protocol"),
                                               port.is_number_integer() ? port.get<std::int64_t>() : 0};
      if (!seen.insert(key).second) out.push_back(FieldDuplicate(at, GoServicePortKey(key.first, key.second)));
    }
  }
  // The registry gives a health check port only to a LoadBalancer keeping traffic local
  // (before validation on the server, after it here on create, so its absence is not checked).
  const Json* health = NestedField(spec, {"healthCheckNodePort"});
  // A health check port of 0 means none and passes for any type.
  if (health != nullptr && health->is_number_integer() && health->get<std::int64_t>() != 0 &&
      !(type == "LoadBalancer" && StringField(spec, "externalTrafficPolicy") == "Local")) {
    out.push_back(FieldInvalid("spec.healthCheckNodePort", std::to_string(health->get<std::int64_t>()),
                               "may only be set when `type` is 'LoadBalancer' and `externalTrafficPolicy` is 'Local'"));
  }
  return out;
}

std::vector<FieldCause> ValidateServiceClusterIPsUpdate(const Json& svc, const Json& old) {
  std::vector<FieldCause> out;
  const Json& spec = specOf(svc);
  const Json& oldSpec = specOf(old);
  if (StringField(spec, "type") == "ExternalName" || StringField(oldSpec, "type") == "ExternalName") return out;
  // Staying headless is fine, but moving between None and a real address falls through to the
  // comparison below and is refused there, as [None] and [A] differ at index 0.
  if (headless(spec) && headless(oldSpec)) return out;
  const auto now = ipList(spec);
  const auto before = ipList(oldSpec);
  const std::string rendered = GoStringSlice(clusterIPs(spec));
  if (now.size() == before.size()) {
    // With equal lengths each changed position gets its own cause, all of them showing the whole
    // new list.
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] != now[i]) {
        out.push_back(FieldInvalid(fmt::format("spec.clusterIPs[{}]", i), rendered, "may not change once set"));
      }
    }
  } else if (before.size() > now.size()) {
    if (now.empty()) out.push_back(FieldInvalid("spec.clusterIPs[0]", rendered, "primary clusterIP can not be unset"));
  } else if (!before.empty() && before[0] != now[0]) {
    // The list grew, so now has at least one entry. [A] to [A, B] passes and [A] to [B, A] is
    // refused; a Service that had no addresses may take any.
    out.push_back(FieldInvalid("spec.clusterIPs[0]", rendered, "may not change once set"));
  }
  return out;
}

}  // namespace kube::sim
