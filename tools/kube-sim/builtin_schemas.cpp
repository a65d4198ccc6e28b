/*
 * Builds the schemas of the built-in kinds from compact JSON texts. `kindFields` yields the
 * shorthand of a kind's own fields, BuiltinSchema adds apiVersion, kind and metadata, and `expand`
 * turns the result into a structural schema. This happens on the first call, for the listed kinds
 * together; later calls only look up the map. The schemas are never changed after that, so the
 * pointers and references handed out stay valid for the life of the program.
 */
#include "builtin_schemas.h"

#include <map>
#include <utility>
#include <vector>

namespace kube::sim {

namespace {

// The table below is written in a shorthand, expanded once into the structural schema the
// pruner reads: {"field": X, ...} is an object with exactly these fields, [X] a list of X,
// {"*": X} a map whose values are X, and 1 a subtree left open (a scalar, a map of scalars,
// or a part not described).
Json expand(const Json& shorthand) {
  // Recursion follows the shorthand: [{"name": 1}] becomes an array whose items are an object with
  // the single property `name`, itself open. An array of any other length is not a list of X and
  // falls through to the open case below.
  if (shorthand.is_array() && shorthand.size() == 1) return Json{{"type", "array"}, {"items", expand(shorthand[0])}};
  // Every leaf that is not an object ends here, so the 1 in the table is only a placeholder and
  // its value is not read.
  if (!shorthand.is_object()) return Json{{"x-kubernetes-preserve-unknown-fields", true}};
  // The star means a map only when it is the sole member; next to other names it would be taken as
  // a field called "*".
  if (shorthand.size() == 1 && shorthand.contains("*")) {
    return Json{{"type", "object"}, {"additionalProperties", expand(shorthand["*"])}};
  }
  Json properties = Json::object();
  for (const auto& [name, sub] : shorthand.items()) properties[name] = expand(sub);
  return Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// Labels and annotations are left open because their keys are free, while owner references and
// managed fields are described down to the fields of each entry. A new metadata field has to be
// added here to be known for the kinds in the table and in ObjectMetaSchema.
constexpr const char* kObjectMeta = R"({
  "name": 1, "generateName": 1, "namespace": 1, "selfLink": 1, "uid": 1, "resourceVersion": 1,
  "generation": 1, "creationTimestamp": 1, "deletionTimestamp": 1, "deletionGracePeriodSeconds": 1,
  "labels": 1, "annotations": 1, "finalizers": 1,
  "ownerReferences": [{"apiVersion": 1, "kind": 1, "name": 1, "uid": 1, "controller": 1, "blockOwnerDeletion": 1}],
  "managedFields": [{"manager": 1, "operation": 1, "apiVersion": 1, "time": 1, "fieldsType": 1, "fieldsV1": 1,
                     "subresource": 1}]})";

// Used for the conditions of a Namespace's status, the one status here whose conditions are
// spelled out.
constexpr const char* kCondition = R"({"type": 1, "status": 1, "lastTransitionTime": 1, "reason": 1, "message": 1})";

// Fields of a container, of an init container and (with targetContainerName) of an ephemeral
// one; every value below them is left open.
constexpr const char* kContainer = R"({
  "name": 1, "image": 1, "command": 1, "args": 1, "workingDir": 1, "ports": 1, "envFrom": 1, "env": 1,
  "resources": 1, "resizePolicy": 1, "restartPolicy": 1, "volumeMounts": 1, "volumeDevices": 1,
  "livenessProbe": 1, "readinessProbe": 1, "startupProbe": 1, "lifecycle": 1, "terminationMessagePath": 1,
  "terminationMessagePolicy": 1, "imagePullPolicy": 1, "securityContext": 1, "stdin": 1, "stdinOnce": 1,
  "tty": 1, "targetContainerName": 1})";

// Pod spec fields up to the newest release kube-sim serves: a field a newer server knows is
// accepted by older clients' servers too only when the gate is on, but refusing it would be
// the worse error.
constexpr const char* kPodSpec = R"({
  "volumes": 1, "restartPolicy": 1, "terminationGracePeriodSeconds": 1, "activeDeadlineSeconds": 1,
  "dnsPolicy": 1, "nodeSelector": 1, "serviceAccountName": 1, "serviceAccount": 1,
  "automountServiceAccountToken": 1, "nodeName": 1, "hostNetwork": 1, "hostPID": 1, "hostIPC": 1,
  "shareProcessNamespace": 1, "securityContext": 1, "imagePullSecrets": 1, "hostname": 1, "subdomain": 1,
  "affinity": 1, "schedulerName": 1, "tolerations": 1, "hostAliases": 1, "priorityClassName": 1,
  "priority": 1, "dnsConfig": 1, "readinessGates": 1, "runtimeClassName": 1, "enableServiceLinks": 1,
  "preemptionPolicy": 1, "overhead": 1, "topologySpreadConstraints": 1, "setHostnameAsFQDN": 1, "os": 1,
  "hostUsers": 1, "schedulingGates": 1, "resourceClaims": 1, "resources": 1})";

// Shared by Role and ClusterRole, so nonResourceURLs is a known field in both; that a Role may not
// use it is left to validation.
constexpr const char* kPolicyRule = R"({"verbs": 1, "apiGroups": 1, "resources": 1, "resourceNames": 1,
                                        "nonResourceURLs": 1})";

// Shared by RoleBinding and ClusterRoleBinding, whose fields are the same.
constexpr const char* kBinding = R"({"subjects": [{"kind": 1, "apiGroup": 1, "name": 1, "namespace": 1}],
                                     "roleRef": {"apiGroup": 1, "kind": 1, "name": 1}})";

// The fields both webhook kinds have in common; the one that only the mutating kind has is added
// in `kindFields`.
constexpr const char* kWebhook = R"({
  "name": 1, "clientConfig": {"url": 1, "service": {"namespace": 1, "name": 1, "path": 1, "port": 1}, "caBundle": 1},
  "rules": [{"operations": 1, "apiGroups": 1, "apiVersions": 1, "resources": 1, "scope": 1}],
  "failurePolicy": 1, "matchPolicy": 1, "namespaceSelector": 1, "objectSelector": 1, "sideEffects": 1,
  "timeoutSeconds": 1, "admissionReviewVersions": 1, "matchConditions": [{"name": 1, "expression": 1}]})";

// The texts are constants of this file, so the result is taken without a check: a text that does
// not parse is a mistake in the table, not bad input.
Json parse(const char* text) { return ParseJson(text).value(); }

// The shorthand of a kind's own fields (besides apiVersion, kind and metadata).
Json kindFields(const std::string& group, const std::string& kind) {
  if (group.empty()) {
    // Json::array is spelled out so that the condition becomes a one-element list, which `expand`
    // reads as "a list of these"; plain pairs in braces become an object.
    if (kind == "Namespace")
      return Json{{"spec", {{"finalizers", 1}}},
                  {"status", {{"phase", 1}, {"conditions", Json::array({parse(kCondition)})}}}};
    if (kind == "ConfigMap") return Json{{"data", 1}, {"binaryData", 1}, {"immutable", 1}};
    // `data` and `stringData` are open because their keys are chosen by the user.
    if (kind == "Secret") return Json{{"data", 1}, {"stringData", 1}, {"type", 1}, {"immutable", 1}};
    if (kind == "ResourceQuota") {
      return parse(R"({"spec": {"hard": 1, "scopes": 1,
                                "scopeSelector": {"matchExpressions": [{"scopeName": 1, "operator": 1, "values": 1}]}},
                       "status": {"hard": 1, "used": 1}})");
    }
    if (kind == "LimitRange") {
      return parse(R"({"spec": {"limits": [{"type": 1, "max": 1, "min": 1, "default": 1, "defaultRequest": 1,
                                            "maxLimitRequestRatio": 1}]}})");
    }
    if (kind == "Pod") {
      Json spec = parse(kPodSpec);
      // kPodSpec leaves out the three container lists; they are added here with the container
      // fields filled in. A misspelled field directly in a container, such as `imge`, is therefore
      // outside the schema, while one deeper down, say in a probe, falls in an open subtree.
      for (const char* list : {"containers", "initContainers", "ephemeralContainers"}) {
        spec[list] = Json::array({parse(kContainer)});
      }
      return Json{{"spec", std::move(spec)}, {"status", 1}};
    }
    if (kind == "ServiceAccount") {
      return parse(R"({"secrets": [{"kind": 1, "namespace": 1, "name": 1, "uid": 1, "apiVersion": 1,
                                    "resourceVersion": 1, "fieldPath": 1}],
                       "imagePullSecrets": [{"name": 1}], "automountServiceAccountToken": 1})");
    }
  }
  // The part under openAPIV3Schema is open: it holds the user's own schema, with field names of
  // its own.
  if (group == "apiextensions.k8s.io" && kind == "CustomResourceDefinition") {
    return parse(R"({"spec": {
        "group": 1, "scope": 1, "preserveUnknownFields": 1,
        "names": {"plural": 1, "singular": 1, "shortNames": 1, "kind": 1, "listKind": 1, "categories": 1},
        "conversion": {"strategy": 1, "webhook": 1},
        "versions": [{"name": 1, "served": 1, "storage": 1, "deprecated": 1, "deprecationWarning": 1,
                      "schema": {"openAPIV3Schema": 1}, "subresources": {"status": 1, "scale": 1},
                      "additionalPrinterColumns": [{"name": 1, "type": 1, "format": 1, "description": 1,
                                                    "priority": 1, "jsonPath": 1}],
                      "selectableFields": [{"jsonPath": 1}]}]},
      "status": 1})");
  }
  if (group == "rbac.authorization.k8s.io") {
    if (kind == "Role") return Json{{"rules", Json::array({parse(kPolicyRule)})}};
    // Only a ClusterRole has an aggregationRule, so the same field in a Role is unknown.
    if (kind == "ClusterRole") {
      return Json{{"rules", Json::array({parse(kPolicyRule)})}, {"aggregationRule", {{"clusterRoleSelectors", 1}}}};
    }
    if (kind == "RoleBinding" || kind == "ClusterRoleBinding") return parse(kBinding);
  }
  if (group == "admissionregistration.k8s.io") {
    Json webhook = parse(kWebhook);
    if (kind == "MutatingWebhookConfiguration") {
      // Must be set before the move on the next line. A validating webhook skips this branch, so
      // reinvocationPolicy is not among its fields.
      webhook["reinvocationPolicy"] = 1;
      return Json{{"webhooks", Json::array({std::move(webhook)})}};
    }
    if (kind == "ValidatingWebhookConfiguration") return Json{{"webhooks", Json::array({std::move(webhook)})}};
  }
  if (group == "policy" && kind == "PodSecurityPolicy") return Json{{"spec", 1}};
  // Reached for a kind without a branch above, including an unlisted kind in a known group.
  return nullptr;
}

}  // namespace

const Json& ObjectMetaSchema() {
  // Expanded once, on the first call. The same text is also embedded as `metadata` in each schema
  // of the table below, so the two descriptions agree.
  static const Json schema = expand(parse(kObjectMeta));
  return schema;
}

const Json* BuiltinSchema(const ResourceType& rt) {
  // Checked before the lookup, so a custom resource that shares a built-in's group and kind is not
  // held to the built-in's fields.
  if (rt.custom) return nullptr;
  using Key = std::pair<std::string, std::string>;
  static const std::map<Key, Json> schemas = [] {
    std::map<Key, Json> out;
    // Each pair needs a branch in `kindFields`. Without one the null it returns would turn into an
    // object on the first assignment below, and the kind would get a schema with only apiVersion,
    // kind and metadata. Kinds not listed, Deployment and Service among them, have no schema and
    // yield null.
    const std::vector<Key> kinds{{"", "Namespace"},
                                 {"", "ConfigMap"},
                                 {"", "Secret"},
                                 {"", "ResourceQuota"},
                                 {"", "LimitRange"},
                                 {"", "Pod"},
                                 {"", "ServiceAccount"},
                                 {"apiextensions.k8s.io", "CustomResourceDefinition"},
                                 {"rbac.authorization.k8s.io", "Role"},
                                 {"rbac.authorization.k8s.io", "ClusterRole"},
                                 {"rbac.authorization.k8s.io", "RoleBinding"},
                                 {"rbac.authorization.k8s.io", "ClusterRoleBinding"},
                                 {"admissionregistration.k8s.io", "MutatingWebhookConfiguration"},
                                 {"admissionregistration.k8s.io", "ValidatingWebhookConfiguration"},
                                 {"policy", "PodSecurityPolicy"}};
    for (const auto& [group, kind] : kinds) {
      Json fields = kindFields(group, kind);
      // The fields shared by all kinds are added before `expand`, since its output keeps fields
      // under `properties` and not at the top level.
      fields["apiVersion"] = 1;
      fields["kind"] = 1;
      fields["metadata"] = parse(kObjectMeta);
      out.emplace(Key{group, kind}, expand(fields));
    }
    return out;
  }();
  auto it = schemas.find({rt.group, rt.kind});
  return it == schemas.end() ? nullptr : &it->second;
}

}  // namespace kube::sim
