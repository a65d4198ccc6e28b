#include "go_omitempty.h"

#include <array>
#include <string_view>

namespace kube::sim {

namespace {

// The Go type behind a field, as far as its encoding of an empty value goes.
enum class Shape {
  Map,     // a Go map: {} is empty
  List,    // a Go slice: [] is empty
  String,  // a string or a []byte (base64 in JSON): "" is empty
  Struct,  // a struct or a pointer to one: never empty, named only to reach the fields below
};

struct GoField {
  std::string_view owner;  // the Go type holding the field
  std::string_view field;  // its JSON name
  Shape shape;
  bool omitEmpty;         // the json tag says omitempty
  std::string_view type;  // the struct type of the value, or of each list item, when described here
};

constexpr GoField omitted(std::string_view owner, std::string_view field, Shape shape, std::string_view type = {}) {
  return {owner, field, shape, true, type};
}
constexpr GoField always(std::string_view owner, std::string_view field, Shape shape, std::string_view type = {}) {
  return {owner, field, shape, false, type};
}
constexpr GoField nested(std::string_view owner, std::string_view field, std::string_view type) {
  return {owner, field, Shape::Struct, true, type};
}

// The maps, lists and strings of the k8s.io/api and apimachinery types at v1.30 that the
// kinds kube-sim serves hold, with their json tags. A field the table leaves out is kept as
// sent: among them every scalar (an omitempty false or 0 is not dropped), the affinity and
// probe types, volume sources other than those below, and a CRD's schemas.
constexpr std::array kFields = {
    // ObjectMeta of every kind and of pod templates. creationTimestamp is a struct (a zero
    // time writes null) and stays.
    omitted("ObjectMeta", "generateName", Shape::String),
    omitted("ObjectMeta", "labels", Shape::Map),
    omitted("ObjectMeta", "annotations", Shape::Map),
    omitted("ObjectMeta", "finalizers", Shape::List),
    omitted("ObjectMeta", "ownerReferences", Shape::List),
    omitted("ObjectMeta", "managedFields", Shape::List),

    omitted("LabelSelector", "matchLabels", Shape::Map),
    omitted("LabelSelector", "matchExpressions", Shape::List, "LabelSelectorRequirement"),
    omitted("LabelSelectorRequirement", "values", Shape::List),

    // core/v1 ConfigMap, Secret, Namespace, ServiceAccount.
    omitted("ConfigMap", "data", Shape::Map),
    omitted("ConfigMap", "binaryData", Shape::Map),
    omitted("Secret", "data", Shape::Map),
    omitted("Secret", "stringData", Shape::Map),
    nested("Namespace", "spec", "NamespaceSpec"),
    nested("Namespace", "status", "NamespaceStatus"),
    omitted("NamespaceSpec", "finalizers", Shape::List),
    omitted("NamespaceStatus", "conditions", Shape::List),
    omitted("ServiceAccount", "secrets", Shape::List),
    omitted("ServiceAccount", "imagePullSecrets", Shape::List),

    // core/v1 ResourceQuota and LimitRange: resource lists are maps.
    nested("ResourceQuota", "spec", "ResourceQuotaSpec"),
    nested("ResourceQuota", "status", "ResourceQuotaStatus"),
    omitted("ResourceQuotaSpec", "hard", Shape::Map),
    omitted("ResourceQuotaSpec", "scopes", Shape::List),
    nested("ResourceQuotaSpec", "scopeSelector", "ScopeSelector"),
    omitted("ScopeSelector", "matchExpressions", Shape::List, "ScopedResourceSelectorRequirement"),
    omitted("ScopedResourceSelectorRequirement", "values", Shape::List),
    omitted("ResourceQuotaStatus", "hard", Shape::Map),
    omitted("ResourceQuotaStatus", "used", Shape::Map),
    nested("LimitRange", "spec", "LimitRangeSpec"),
    always("LimitRangeSpec", "limits", Shape::List, "LimitRangeItem"),
    omitted("LimitRangeItem", "max", Shape::Map),
    omitted("LimitRangeItem", "min", Shape::Map),
    omitted("LimitRangeItem", "default", Shape::Map),
    omitted("LimitRangeItem", "defaultRequest", Shape::Map),
    omitted("LimitRangeItem", "maxLimitRequestRatio", Shape::Map),

    // core/v1 Pod, and the pod template of a Deployment.
    nested("Pod", "spec", "PodSpec"),
    nested("Pod", "status", "PodStatus"),
    nested("PodTemplateSpec", "metadata", "ObjectMeta"),
    nested("PodTemplateSpec", "spec", "PodSpec"),
    omitted("PodSpec", "volumes", Shape::List, "Volume"),
    omitted("PodSpec", "initContainers", Shape::List, "Container"),
    always("PodSpec", "containers", Shape::List, "Container"),
    // An EphemeralContainer inlines the same fields as a Container.
    omitted("PodSpec", "ephemeralContainers", Shape::List, "Container"),
    omitted("PodSpec", "nodeSelector", Shape::Map),
    nested("PodSpec", "securityContext", "PodSecurityContext"),
    omitted("PodSpec", "imagePullSecrets", Shape::List),
    omitted("PodSpec", "tolerations", Shape::List),
    omitted("PodSpec", "hostAliases", Shape::List, "HostAlias"),
    nested("PodSpec", "dnsConfig", "PodDNSConfig"),
    omitted("PodSpec", "readinessGates", Shape::List),
    omitted("PodSpec", "overhead", Shape::Map),
    omitted("PodSpec", "topologySpreadConstraints", Shape::List, "TopologySpreadConstraint"),
    omitted("PodSpec", "schedulingGates", Shape::List),
    omitted("PodSpec", "resourceClaims", Shape::List),
    omitted("PodSecurityContext", "supplementalGroups", Shape::List),
    omitted("PodSecurityContext", "sysctls", Shape::List),
    omitted("HostAlias", "hostnames", Shape::List),
    omitted("PodDNSConfig", "nameservers", Shape::List),
    omitted("PodDNSConfig", "searches", Shape::List),
    omitted("PodDNSConfig", "options", Shape::List),
    nested("TopologySpreadConstraint", "labelSelector", "LabelSelector"),
    omitted("TopologySpreadConstraint", "matchLabelKeys", Shape::List),
    nested("Volume", "configMap", "ItemsVolumeSource"),
    nested("Volume", "secret", "ItemsVolumeSource"),
    nested("Volume", "downwardAPI", "ItemsVolumeSource"),
    omitted("ItemsVolumeSource", "items", Shape::List),
    omitted("Container", "command", Shape::List),
    omitted("Container", "args", Shape::List),
    omitted("Container", "ports", Shape::List),
    omitted("Container", "envFrom", Shape::List),
    omitted("Container", "env", Shape::List),
    nested("Container", "resources", "ResourceRequirements"),
    omitted("Container", "resizePolicy", Shape::List),
    omitted("Container", "volumeMounts", Shape::List),
    omitted("Container", "volumeDevices", Shape::List),
    nested("Container", "securityContext", "SecurityContext"),
    omitted("ResourceRequirements", "limits", Shape::Map),
    omitted("ResourceRequirements", "requests", Shape::Map),
    omitted("ResourceRequirements", "claims", Shape::List),
    nested("SecurityContext", "capabilities", "Capabilities"),
    omitted("Capabilities", "add", Shape::List),
    omitted("Capabilities", "drop", Shape::List),
    omitted("PodStatus", "conditions", Shape::List),
    omitted("PodStatus", "podIPs", Shape::List),
    omitted("PodStatus", "hostIPs", Shape::List),
    omitted("PodStatus", "initContainerStatuses", Shape::List),
    omitted("PodStatus", "containerStatuses", Shape::List),
    omitted("PodStatus", "ephemeralContainerStatuses", Shape::List),
    omitted("PodStatus", "resourceClaimStatuses", Shape::List),

    // apps/v1 Deployment.
    nested("Deployment", "spec", "DeploymentSpec"),
    nested("Deployment", "status", "DeploymentStatus"),
    nested("DeploymentSpec", "selector", "LabelSelector"),
    nested("DeploymentSpec", "template", "PodTemplateSpec"),
    omitted("DeploymentStatus", "conditions", Shape::List),

    // core/v1 Service.
    nested("Service", "spec", "ServiceSpec"),
    nested("Service", "status", "ServiceStatus"),
    omitted("ServiceSpec", "ports", Shape::List),
    omitted("ServiceSpec", "selector", Shape::Map),
    omitted("ServiceSpec", "clusterIPs", Shape::List),
    omitted("ServiceSpec", "externalIPs", Shape::List),
    omitted("ServiceSpec", "loadBalancerSourceRanges", Shape::List),
    omitted("ServiceSpec", "ipFamilies", Shape::List),
    nested("ServiceStatus", "loadBalancer", "LoadBalancerStatus"),
    omitted("ServiceStatus", "conditions", Shape::List),
    omitted("LoadBalancerStatus", "ingress", Shape::List),

    // rbac.authorization.k8s.io/v1: a role's rules and a rule's verbs are always written.
    always("Role", "rules", Shape::List, "PolicyRule"),
    always("ClusterRole", "rules", Shape::List, "PolicyRule"),
    nested("ClusterRole", "aggregationRule", "AggregationRule"),
    omitted("AggregationRule", "clusterRoleSelectors", Shape::List, "LabelSelector"),
    always("PolicyRule", "verbs", Shape::List),
    omitted("PolicyRule", "apiGroups", Shape::List),
    omitted("PolicyRule", "resources", Shape::List),
    omitted("PolicyRule", "resourceNames", Shape::List),
    omitted("PolicyRule", "nonResourceURLs", Shape::List),
    omitted("RoleBinding", "subjects", Shape::List),

    // admissionregistration.k8s.io/v1: mutating and validating webhooks share these fields.
    omitted("WebhookConfiguration", "webhooks", Shape::List, "Webhook"),
    nested("Webhook", "clientConfig", "WebhookClientConfig"),
    omitted("Webhook", "rules", Shape::List, "RuleWithOperations"),
    nested("Webhook", "namespaceSelector", "LabelSelector"),
    nested("Webhook", "objectSelector", "LabelSelector"),
    always("Webhook", "admissionReviewVersions", Shape::List),
    omitted("Webhook", "matchConditions", Shape::List),
    omitted("WebhookClientConfig", "caBundle", Shape::String),
    omitted("RuleWithOperations", "operations", Shape::List),
    omitted("RuleWithOperations", "apiGroups", Shape::List),
    omitted("RuleWithOperations", "apiVersions", Shape::List),
    omitted("RuleWithOperations", "resources", Shape::List),

    // apiextensions.k8s.io/v1 CustomResourceDefinition, short of its schemas.
    nested("CustomResourceDefinition", "spec", "CustomResourceDefinitionSpec"),
    nested("CustomResourceDefinition", "status", "CustomResourceDefinitionStatus"),
    nested("CustomResourceDefinitionSpec", "names", "CustomResourceDefinitionNames"),
    always("CustomResourceDefinitionSpec", "versions", Shape::List, "CustomResourceDefinitionVersion"),
    omitted("CustomResourceDefinitionNames", "shortNames", Shape::List),
    omitted("CustomResourceDefinitionNames", "categories", Shape::List),
    omitted("CustomResourceDefinitionVersion", "additionalPrinterColumns", Shape::List),
    omitted("CustomResourceDefinitionVersion", "selectableFields", Shape::List),
    omitted("CustomResourceDefinitionStatus", "conditions", Shape::List),
    nested("CustomResourceDefinitionStatus", "acceptedNames", "CustomResourceDefinitionNames"),
    always("CustomResourceDefinitionStatus", "storedVersions", Shape::List),
};

struct Root {
  std::string_view group;
  std::string_view kind;
  std::string_view type;  // empty: nothing of its own beyond metadata is described
};

constexpr std::array kRoots = {
    Root{"", "ConfigMap", "ConfigMap"},
    Root{"", "Secret", "Secret"},
    Root{"", "Namespace", "Namespace"},
    Root{"", "ServiceAccount", "ServiceAccount"},
    Root{"", "ResourceQuota", "ResourceQuota"},
    Root{"", "LimitRange", "LimitRange"},
    Root{"", "Pod", "Pod"},
    Root{"", "Service", "Service"},
    Root{"apps", "Deployment", "Deployment"},
    Root{"rbac.authorization.k8s.io", "Role", "Role"},
    Root{"rbac.authorization.k8s.io", "ClusterRole", "ClusterRole"},
    Root{"rbac.authorization.k8s.io", "RoleBinding", "RoleBinding"},
    Root{"rbac.authorization.k8s.io", "ClusterRoleBinding", "RoleBinding"},
    Root{"admissionregistration.k8s.io", "MutatingWebhookConfiguration", "WebhookConfiguration"},
    Root{"admissionregistration.k8s.io", "ValidatingWebhookConfiguration", "WebhookConfiguration"},
    Root{"apiextensions.k8s.io", "CustomResourceDefinition", "CustomResourceDefinition"},
    Root{"coordination.k8s.io", "Lease", ""},
    Root{"policy", "PodSecurityPolicy", ""},
};

bool isEmpty(const Json& v, Shape shape) {
  switch (shape) {
    case Shape::Map:
      return v.is_object() && v.empty();
    case Shape::List:
      return v.is_array() && v.empty();
    case Shape::String:
      return v.is_string() && v.get_ref<const std::string&>().empty();
    case Shape::Struct:
      return false;
  }
  return false;
}

// The table's types nest a few levels at most and never contain themselves; the bound
// only guards against a table entry that would.
constexpr int kMaxDepth = 12;

void encodeAs(std::string_view type, Json& value, int depth) {
  if (!value.is_object() || depth > kMaxDepth) return;
  for (const auto& f : kFields) {
    if (f.owner != type) continue;
    const std::string field(f.field);
    auto it = value.find(field);
    if (it == value.end() || it->is_null()) {
      // A null decodes to Go's zero value: a nil map or slice, or "", which omitempty then
      // drops and a tag without it writes as null. Whether a struct is a pointer the table
      // does not say, so a null struct stays as sent.
      if (f.shape == Shape::Struct) continue;
      if (!f.omitEmpty) {
        value[field] = nullptr;
      } else if (it != value.end()) {
        value.erase(it);
      }
      continue;
    }
    if (f.omitEmpty && isEmpty(*it, f.shape)) {
      value.erase(it);
      continue;
    }
    if (f.type.empty()) continue;
    if (f.shape == Shape::List && it->is_array()) {
      for (auto& item : *it) encodeAs(f.type, item, depth + 1);
    } else if (f.shape == Shape::Struct) {
      encodeAs(f.type, *it, depth + 1);
    }
  }
}

}  // namespace

void DropOmittedEmptyFields(const ResourceType& rt, Json& obj) {
  if (!obj.is_object()) return;
  if (rt.custom) {
    // The rest of a custom resource stays as sent (after pruning), but its metadata goes
    // through ObjectMeta and back, as the apiextensions server coerces it.
    if (auto meta = obj.find("metadata"); meta != obj.end()) encodeAs("ObjectMeta", *meta, 1);
    return;
  }
  for (const auto& r : kRoots) {
    if (r.group != rt.group || r.kind != rt.kind) continue;
    if (auto meta = obj.find("metadata"); meta != obj.end()) encodeAs("ObjectMeta", *meta, 1);
    if (!r.type.empty()) encodeAs(r.type, obj, 0);
    return;
  }
}

}  // namespace kube::sim
