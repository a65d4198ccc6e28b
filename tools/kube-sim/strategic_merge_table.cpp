#include "strategic_merge_table.h"

#include <array>

namespace kube::sim {

namespace {

struct Entry {
  std::string_view owner;  // the Go type holding the field
  std::string_view field;  // its JSON name
  FieldStrategy strategy;
};

constexpr FieldStrategy typed(std::string_view type) { return {false, false, {}, type}; }
constexpr FieldStrategy mergeBy(std::string_view key, std::string_view type = {}) { return {true, false, key, type}; }
constexpr FieldStrategy mergePrimitives() { return {true, false, {}, {}}; }

// The one table of strategies, from the patchStrategy/patchMergeKey tags of k8s.io/api at
// v1.30 for the kinds kube-sim serves. Entries that only name a type (typed) are there so
// the walk reaches the tagged fields below them. Lists tagged "merge,retainKeys" are listed
// as merge: $retainKeys is honoured wherever a patch carries it, so the tag's second half
// changes nothing on the server.
constexpr std::array kTable = {
    // Object metadata of every kind.
    Entry{"ObjectMeta", "ownerReferences", mergeBy("uid")},
    Entry{"ObjectMeta", "finalizers", mergePrimitives()},

    // apps/v1 Deployment.
    Entry{"Deployment", "metadata", typed("ObjectMeta")},
    Entry{"Deployment", "spec", typed("DeploymentSpec")},
    Entry{"Deployment", "status", typed("DeploymentStatus")},
    Entry{"DeploymentSpec", "template", typed("PodTemplateSpec")},
    Entry{"DeploymentStatus", "conditions", mergeBy("type")},
    Entry{"PodTemplateSpec", "metadata", typed("ObjectMeta")},
    Entry{"PodTemplateSpec", "spec", typed("PodSpec")},

    // core/v1 Pod and the pod template's spec.
    Entry{"Pod", "metadata", typed("ObjectMeta")},
    Entry{"Pod", "spec", typed("PodSpec")},
    Entry{"Pod", "status", typed("PodStatus")},
    Entry{"PodSpec", "volumes", mergeBy("name")},
    Entry{"PodSpec", "initContainers", mergeBy("name", "Container")},
    Entry{"PodSpec", "containers", mergeBy("name", "Container")},
    Entry{"PodSpec", "ephemeralContainers", mergeBy("name", "Container")},
    Entry{"PodSpec", "imagePullSecrets", mergeBy("name")},
    Entry{"PodSpec", "hostAliases", mergeBy("ip")},
    Entry{"PodSpec", "topologySpreadConstraints", mergeBy("topologyKey")},
    Entry{"PodSpec", "schedulingGates", mergeBy("name")},
    Entry{"PodSpec", "resourceClaims", mergeBy("name")},
    Entry{"Container", "ports", mergeBy("containerPort")},
    Entry{"Container", "env", mergeBy("name")},
    Entry{"Container", "volumeMounts", mergeBy("mountPath")},
    Entry{"Container", "volumeDevices", mergeBy("devicePath")},
    Entry{"PodStatus", "conditions", mergeBy("type")},
    Entry{"PodStatus", "podIPs", mergeBy("ip")},
    Entry{"PodStatus", "hostIPs", mergeBy("ip")},
    Entry{"PodStatus", "resourceClaimStatuses", mergeBy("name")},

    // core/v1 Service.
    Entry{"Service", "metadata", typed("ObjectMeta")},
    Entry{"Service", "spec", typed("ServiceSpec")},
    Entry{"Service", "status", typed("ServiceStatus")},
    Entry{"ServiceSpec", "ports", mergeBy("port")},
    Entry{"ServiceStatus", "conditions", mergeBy("type")},

    // core/v1 Namespace and ServiceAccount.
    Entry{"Namespace", "metadata", typed("ObjectMeta")},
    Entry{"Namespace", "status", typed("NamespaceStatus")},
    Entry{"NamespaceStatus", "conditions", mergeBy("type")},
    Entry{"ServiceAccount", "metadata", typed("ObjectMeta")},
    Entry{"ServiceAccount", "secrets", mergeBy("name")},

    // admissionregistration.k8s.io/v1 webhook configurations.
    Entry{"WebhookConfiguration", "metadata", typed("ObjectMeta")},
    Entry{"WebhookConfiguration", "webhooks", mergeBy("name")},

    // apiextensions.k8s.io/v1 CustomResourceDefinition: no tagged fields of its own; the
    // status is named for its list-map keys (list_map_keys.cpp).
    Entry{"CustomResourceDefinition", "metadata", typed("ObjectMeta")},
    Entry{"CustomResourceDefinition", "status", typed("CustomResourceDefinitionStatus")},

    // Kinds whose only tagged fields are in their metadata: ConfigMap, Secret,
    // ResourceQuota (hard and used are maps, scopes atomic), LimitRange, the RBAC kinds
    // (rules, subjects and aggregation selectors atomic) and Lease.
    Entry{"Object", "metadata", typed("ObjectMeta")},
};

struct Root {
  std::string_view group;
  std::string_view kind;
  std::string_view type;
};

constexpr std::array kRoots = {
    Root{"apps", "Deployment", "Deployment"},
    Root{"", "Pod", "Pod"},
    Root{"", "Service", "Service"},
    Root{"", "Namespace", "Namespace"},
    Root{"", "ServiceAccount", "ServiceAccount"},
    Root{"admissionregistration.k8s.io", "MutatingWebhookConfiguration", "WebhookConfiguration"},
    Root{"admissionregistration.k8s.io", "ValidatingWebhookConfiguration", "WebhookConfiguration"},
    Root{"", "ConfigMap", "Object"},
    Root{"", "Secret", "Object"},
    Root{"", "ResourceQuota", "Object"},
    Root{"", "LimitRange", "Object"},
    Root{"rbac.authorization.k8s.io", "Role", "Object"},
    Root{"rbac.authorization.k8s.io", "ClusterRole", "Object"},
    Root{"rbac.authorization.k8s.io", "RoleBinding", "Object"},
    Root{"rbac.authorization.k8s.io", "ClusterRoleBinding", "Object"},
    Root{"coordination.k8s.io", "Lease", "Object"},
    Root{"apiextensions.k8s.io", "CustomResourceDefinition", "CustomResourceDefinition"},
    Root{"policy", "PodSecurityPolicy", "Object"},
};

}  // namespace

std::string_view StrategicRootType(std::string_view group, std::string_view kind) {
  for (const auto& r : kRoots) {
    if (r.group == group && r.kind == kind) return r.type;
  }
  return {};
}

const FieldStrategy* StrategicField(std::string_view type, std::string_view field) {
  if (type.empty()) return nullptr;
  for (const auto& e : kTable) {
    if (e.owner == type && e.field == field) return &e.strategy;
  }
  return nullptr;
}

}  // namespace kube::sim
