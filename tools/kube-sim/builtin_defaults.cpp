/*
 * Fills the fields a client left out of a built-in object, in place, so that what is stored
 * matches what a real API server would return. ApplyBuiltinDefaults picks the function for the
 * kind, and each one writes a field only where `unset` finds no value. Order matters within a
 * kind, because later defaults depend on earlier ones, such as the rolling update limits on the
 * strategy type.
 */
#include "builtin_defaults.h"

#include "pod_defaults.h"

namespace kube::sim {

namespace {

// A custom resource never matches, even when its group and kind are spelled like a built-in's.
bool is(const ResourceType& rt, std::string_view group, std::string_view kind) {
  return !rt.custom && rt.group == group && rt.kind == kind;
}

// Null and the empty string count as absent, but 0 and false are values: `replicas: 0` stays 0.
bool unset(const Json& obj, const char* field) {
  auto it = obj.find(field);
  return it == obj.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

void defaultDeployment(Json& d) {
  Json& spec = d["spec"];
  if (!spec.is_object()) return;
  if (unset(spec, "replicas")) spec["replicas"] = 1;
  // operator[] inserts a null for a missing member, which the next line turns into an object. A
  // strategy of another type is left as it is.
  Json& strategy = spec["strategy"];
  if (strategy.is_null()) strategy = Json::object();
  if (strategy.is_object()) {
    if (unset(strategy, "type")) strategy["type"] = "RollingUpdate";
    // Tested after the type was defaulted, so an empty strategy gets the limits too, while
    // Recreate gets no rollingUpdate, which validation would refuse.
    if (strategy["type"] == "RollingUpdate") {
      Json& ru = strategy["rollingUpdate"];
      if (ru.is_null()) ru = Json::object();
      if (ru.is_object()) {
        if (unset(ru, "maxUnavailable")) ru["maxUnavailable"] = "25%";
        if (unset(ru, "maxSurge")) ru["maxSurge"] = "25%";
      }
    }
  }
  if (unset(spec, "revisionHistoryLimit")) spec["revisionHistoryLimit"] = 10;
  if (unset(spec, "progressDeadlineSeconds")) spec["progressDeadlineSeconds"] = 600;
  Json& tmpl = spec["template"];
  if (tmpl.is_null()) tmpl = Json::object();
  if (!tmpl.is_object()) return;
  // The template's ObjectMeta is a struct with a time in it: a zero creationTimestamp is
  // written out as null.
  Json& meta = tmpl["metadata"];
  if (meta.is_null()) meta = Json::object();
  // Uses contains instead of `unset`, since a null already there is the wanted value.
  if (meta.is_object() && !meta.contains("creationTimestamp")) meta["creationTimestamp"] = nullptr;
  if (tmpl.contains("spec")) DefaultPodSpec(tmpl["spec"]);
}

void defaultService(Json& svc) {
  Json& spec = svc["spec"];
  if (spec.is_null()) spec = Json::object();
  if (!spec.is_object()) return;
  if (unset(spec, "sessionAffinity")) spec["sessionAffinity"] = "None";
  // Runs after the affinity default, so a config sent without any affinity is dropped as well.
  if (spec["sessionAffinity"] == "None") spec.erase("sessionAffinityConfig");
  if (spec["sessionAffinity"] == "ClientIP") {
    const Json* timeout = NestedField(spec, {"sessionAffinityConfig", "clientIP", "timeoutSeconds"});
    if (timeout == nullptr || timeout->is_null()) {
      spec["sessionAffinityConfig"] = Json{{"clientIP", {{"timeoutSeconds", 10800}}}};
    }
  }
  if (unset(spec, "type")) spec["type"] = "ClusterIP";
  // Anything but a string becomes "", which matches none of the type tests below.
  const std::string type = spec["type"].is_string() ? spec["type"].get<std::string>() : "";
  if (Json* ports = NestedField(spec, {"ports"}); ports && ports->is_array()) {
    for (auto& p : *ports) {
      if (!p.is_object()) continue;
      if (unset(p, "protocol")) p["protocol"] = "TCP";
      const auto target = p.find("targetPort");
      // A targetPort of 0 or "" counts as missing: port 80 with targetPort 0 ends up with
      // targetPort 80.
      if (target == p.end() || target->is_null() || *target == 0 || *target == "") {
        if (p.contains("port")) p["targetPort"] = p["port"];
      }
    }
  }
  const Json* externalIPs = NestedField(spec, {"externalIPs"});
  // A ClusterIP service counts as reachable from outside only when it lists external IPs. An
  // ExternalName service gets neither traffic policy.
  bool externallyAccessible = type == "LoadBalancer" || type == "NodePort" ||
                              (type == "ClusterIP" && externalIPs && externalIPs->is_array() && !externalIPs->empty());
  if (externallyAccessible && unset(spec, "externalTrafficPolicy")) spec["externalTrafficPolicy"] = "Cluster";
  if (unset(spec, "internalTrafficPolicy") && (type == "NodePort" || type == "LoadBalancer" || type == "ClusterIP")) {
    spec["internalTrafficPolicy"] = "Cluster";
  }
  if (type == "LoadBalancer" && unset(spec, "allocateLoadBalancerNodePorts")) {
    spec["allocateLoadBalancerNodePorts"] = true;
  }
  // The load balancer status is a struct, written out even when empty.
  if (Json* status = NestedField(svc, {"status"}); status && status->is_object() && !status->contains("loadBalancer")) {
    (*status)["loadBalancer"] = Json::object();
  }
}

// A subject's apiGroup follows from its kind; a roleRef is always to an RBAC role.
void defaultBinding(Json& b) {
  if (Json* subjects = NestedField(b, {"subjects"}); subjects && subjects->is_array()) {
    for (auto& s : *subjects) {
      // A group the client gave is kept, even a wrong one; validation reports it.
      if (!s.is_object() || !unset(s, "apiGroup")) continue;
      // A ServiceAccount's group is the empty core group, which the encoding omits.
      const std::string kind = s.value("kind", "");
      if (kind == "User" || kind == "Group") s["apiGroup"] = "rbac.authorization.k8s.io";
    }
  }
  if (Json* ref = NestedField(b, {"roleRef"}); ref && ref->is_object() && unset(*ref, "apiGroup")) {
    (*ref)["apiGroup"] = "rbac.authorization.k8s.io";
  }
}

}  // namespace

void ApplyBuiltinDefaults(const ResourceType& rt, Json& obj) {
  if (!obj.is_object()) return;
  if (is(rt, "apps", "Deployment")) {
    defaultDeployment(obj);
  } else if (is(rt, "", "Pod")) {
    DefaultPod(obj);
  } else if (is(rt, "", "Service")) {
    defaultService(obj);
  } else if (is(rt, "", "Namespace")) {
    // Only a status that is already there gets a phase; none is created.
    if (Json* status = NestedField(obj, {"status"}); status && status->is_object() && unset(*status, "phase")) {
      (*status)["phase"] = "Active";
    }
  } else if (is(rt, "rbac.authorization.k8s.io", "RoleBinding") ||
             is(rt, "rbac.authorization.k8s.io", "ClusterRoleBinding")) {
    defaultBinding(obj);
  }
}

}  // namespace kube::sim
