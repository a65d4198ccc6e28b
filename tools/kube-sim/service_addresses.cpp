/*
 * Settles a Service's cluster addresses and IP families in place, then moves the allocator from
 * the old object's addresses to the new one's. An update first merges the old spec into the new
 * one, so that the later steps see one settled pair of clusterIP and clusterIPs. ExternalName
 * Services then leave early, headless ones get families but no address, and the rest have an
 * address picked or checked. Assign may have edited svc even when it returns causes, but only
 * Commit reserves and releases.
 */
#include "service_addresses.h"

#include <fmt/format.h>

#include "go_values.h"
#include "kube/core/go_quote.h"

namespace kube::sim {

namespace {

std::string str(const Json& obj, const char* field) {
  auto it = obj.find(field);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool needsClusterIP(const Json& spec) { return str(spec, "type") != "ExternalName"; }

// Gives a reference into obj, or to one shared null when the field is absent, so a test does not
// insert the field as operator[] would.
const Json& fieldOr(const Json& obj, const char* field) {
  static const Json null;
  auto it = obj.find(field);
  return it == obj.end() ? null : *it;
}

bool emptyList(const Json& v) { return !v.is_array() || v.empty(); }

// None is skipped because a headless Service holds nothing in the allocator. A null svc gives an
// empty list, so create and removal need no special case.
std::vector<std::string> addresses(const Json* svc) {
  std::vector<std::string> out;
  if (svc == nullptr) return out;
  const Json* ips = NestedField(*svc, {"spec", "clusterIPs"});
  if (ips == nullptr || !ips->is_array()) return out;
  for (const auto& ip : *ips) {
    if (ip.is_string() && ip != "None") out.push_back(ip.get<std::string>());
  }
  return out;
}

// What the registry does before allocating on update: fields a client left out or that
// no longer apply to the new type.
void carryOver(Json& spec, const Json& oldSpec) {
  const bool sameIPs = DeepEqual(fieldOr(spec, "clusterIPs"), fieldOr(oldSpec, "clusterIPs"));
  if (needsClusterIP(oldSpec) && !needsClusterIP(spec)) {
    // Only values sent back unchanged are dropped. A different, non-empty list sent along with the
    // switch to ExternalName stays in spec, and ValidateService then forbids it.
    if (sameIPs && str(spec, "clusterIP") == str(oldSpec, "clusterIP")) {
      spec.erase("clusterIP");
      spec.erase("clusterIPs");
    }
    if (DeepEqual(fieldOr(spec, "ipFamilies"), fieldOr(oldSpec, "ipFamilies"))) spec.erase("ipFamilies");
    if (DeepEqual(fieldOr(spec, "ipFamilyPolicy"), fieldOr(oldSpec, "ipFamilyPolicy"))) spec.erase("ipFamilyPolicy");
  }
  if (needsClusterIP(oldSpec) && needsClusterIP(spec)) {
    if (str(spec, "clusterIP").empty() && !str(oldSpec, "clusterIP").empty()) spec["clusterIP"] = oldSpec["clusterIP"];
    if (emptyList(fieldOr(spec, "clusterIPs")) && !emptyList(fieldOr(oldSpec, "clusterIPs"))) {
      spec["clusterIPs"] = oldSpec["clusterIPs"];
    }
  }
  // clusterIP and clusterIPs kept in step when a client changed only one of them.
  if (!emptyList(fieldOr(oldSpec, "clusterIPs")) && emptyList(fieldOr(spec, "clusterIPs")) &&
      str(oldSpec, "clusterIP") == str(spec, "clusterIP")) {
    spec["clusterIPs"] = oldSpec["clusterIPs"];
  }
  if (str(oldSpec, "clusterIP") != str(spec, "clusterIP")) {
    // Compared afresh, since the list may just have been filled from oldSpec. If the old Service
    // had A and [A] and the client sends clusterIP B without a list, the list is first filled with
    // [A], found equal here and rewritten to [B], so validation sees the change.
    const bool stillSame = DeepEqual(fieldOr(spec, "clusterIPs"), fieldOr(oldSpec, "clusterIPs"));
    if (!str(oldSpec, "clusterIP").empty() && str(spec, "clusterIP").empty() && stillSame) spec.erase("clusterIPs");
    if (!str(spec, "clusterIP").empty() && stillSame) spec["clusterIPs"] = Json::array({spec["clusterIP"]});
  }
}

void setFamilies(Json& spec, Json families, const char* policy) {
  if (emptyList(fieldOr(spec, "ipFamilies"))) spec["ipFamilies"] = std::move(families);
  if (fieldOr(spec, "ipFamilyPolicy").is_null()) spec["ipFamilyPolicy"] = policy;
}

}  // namespace

std::vector<FieldCause> AssignServiceAddresses(ClusterIPAllocator& alloc, Json& svc, const Json* old) {
  std::vector<FieldCause> causes;
  if (!svc.is_object()) return causes;
  Json& spec = svc["spec"];
  if (spec.is_null()) spec = Json::object();
  if (!spec.is_object()) return causes;
  const Json* oldSpec = old ? NestedField(*old, {"spec"}) : nullptr;
  if (oldSpec != nullptr && oldSpec->is_object()) {
    carryOver(spec, *oldSpec);
  } else if (!str(spec, "clusterIP").empty() && emptyList(fieldOr(spec, "clusterIPs"))) {
    spec["clusterIPs"] = Json::array({spec["clusterIP"]});
  }
  if (!needsClusterIP(spec)) return causes;
  // The reverse case, where the client set only the list. It has to come before the None test
  // below, so that a list of [None] is also taken as headless.
  if (str(spec, "clusterIP").empty() && !emptyList(fieldOr(spec, "clusterIPs")) && spec["clusterIPs"][0].is_string()) {
    spec["clusterIP"] = spec["clusterIPs"][0];
  }

  if (str(spec, "clusterIP") == "None") {
    if (emptyList(fieldOr(spec, "clusterIPs"))) spec["clusterIPs"] = Json::array({"None"});
    const Json& selector = fieldOr(spec, "selector");
    // Without a selector a headless Service's endpoints are whatever its owner writes,
    // of any family, so it asks for both.
    if (!selector.is_object() || selector.empty()) {
      const Json& families = fieldOr(spec, "ipFamilies");
      if (fieldOr(spec, "ipFamilyPolicy").is_null() && !(families.is_array() && families.size() == 1)) {
        spec["ipFamilyPolicy"] = "RequireDualStack";
      }
      // With neither families nor policy given, the policy is RequireDualStack by now and the list
      // grows from [IPv4] to [IPv4, IPv6]. The return below keeps this case away from the
      // dual-stack refusal further down.
      if (emptyList(fieldOr(spec, "ipFamilies"))) spec["ipFamilies"] = Json::array({"IPv4"});
      if (spec["ipFamilies"].size() < 2 && spec.value("ipFamilyPolicy", "") != "SingleStack") {
        spec["ipFamilies"].push_back(spec["ipFamilies"][0] == "IPv4" ? "IPv6" : "IPv4");
      }
      return causes;
    }
    setFamilies(spec, Json::array({"IPv4"}), "SingleStack");
    return causes;
  }

  // From here on the Service needs a real address, and only IPv4 is on offer. PreferDualStack
  // passes and stays in spec.
  if (fieldOr(spec, "ipFamilyPolicy").is_null()) spec["ipFamilyPolicy"] = "SingleStack";
  if (spec["ipFamilyPolicy"] == "RequireDualStack") {
    causes.push_back(FieldInvalid("spec.ipFamilyPolicy", "\"RequireDualStack\"",
                                  "this cluster is not configured for dual-stack services"));
    return causes;
  }
  if (const Json& families = fieldOr(spec, "ipFamilies"); families.is_array()) {
    for (std::size_t i = 0; i < families.size(); ++i) {
      if (families[i] != "IPv4") {
        const std::string f = families[i].is_string() ? families[i].get<std::string>() : "";
        causes.push_back(
            FieldInvalid(fmt::format("spec.ipFamilies[{}]", i), GoQuote(f), "not configured on this cluster"));
      }
    }
    if (!causes.empty()) return causes;
  }
  if (emptyList(fieldOr(spec, "ipFamilies"))) spec["ipFamilies"] = Json::array({"IPv4"});

  const Json& ips = fieldOr(spec, "clusterIPs");
  if (emptyList(ips)) {
    auto ip = alloc.PickFree();
    if (!ip) return {FieldCause{"", "failed to allocate a serviceIP: range is full", ""}};
    spec["clusterIP"] = *ip;
    spec["clusterIPs"] = Json::array({*ip});
    return causes;
  }
  for (std::size_t i = 0; i < ips.size(); ++i) {
    const std::string ip = ips[i].is_string() ? ips[i].get<std::string>() : "";
    if (!ClusterIPAllocator::ParseIPv4(ip)) {
      causes.push_back(FieldInvalid(fmt::format("spec.clusterIPs[{}]", i), GoQuote(ip),
                                    "must be a valid IP address, (e.g. 10.9.8.7 or 2001:db8::ffff)"));
    }
  }
  if (!causes.empty()) return causes;
  // What the old object holds was reserved when it was committed, so only new addresses are
  // checked. Going from [A] to [A, B] asks about B alone.
  const auto held = addresses(old);
  for (const auto& ip : addresses(&svc)) {
    if (std::find(held.begin(), held.end(), ip) != held.end()) continue;
    if (auto why = alloc.CheckFree(ip)) {
      causes.push_back(
          FieldInvalid("spec.clusterIPs", GoStringSlice(&ips), fmt::format("failed to allocate IP {}: {}", ip, *why)));
      break;
    }
  }
  return causes;
}

void CommitServiceAddresses(ClusterIPAllocator& alloc, const Json* svc, const Json* old) {
  const auto now = addresses(svc);
  // On removal now is empty, so everything old is freed. Addresses that stay are reserved again
  // below, so Reserve has to accept one already taken.
  for (const auto& ip : addresses(old)) {
    if (std::find(now.begin(), now.end(), ip) == now.end()) alloc.Release(ip);
  }
  for (const auto& ip : now) alloc.Reserve(ip);
}

}  // namespace kube::sim
