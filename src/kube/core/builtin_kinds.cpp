/*
 * Registers a fixed table of kinds with a scheme, either one passed in or a newly built default
 * one.
 */
#include "kube/core/builtin_kinds.h"

#include <array>
#include <string_view>

namespace kube {

namespace {

// Views rather than strings let the table be constexpr; they point at literals, which live for the
// whole program.
struct BuiltInKind {
  std::string_view group;
  std::string_view version;
  std::string_view kind;
};

constexpr std::array kBuiltInKinds = {
    BuiltInKind{"", "v1", "Namespace"},
    BuiltInKind{"", "v1", "ConfigMap"},
    BuiltInKind{"", "v1", "Secret"},
    BuiltInKind{"", "v1", "ResourceQuota"},
    BuiltInKind{"", "v1", "LimitRange"},
    BuiltInKind{"", "v1", "Pod"},
    BuiltInKind{"rbac.authorization.k8s.io", "v1", "ClusterRole"},
    BuiltInKind{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"},
    BuiltInKind{"rbac.authorization.k8s.io", "v1", "Role"},
    BuiltInKind{"rbac.authorization.k8s.io", "v1", "RoleBinding"},
    BuiltInKind{"admissionregistration.k8s.io", "v1", "ValidatingWebhookConfiguration"},
    BuiltInKind{"apiextensions.k8s.io", "v1", "CustomResourceDefinition"},
    BuiltInKind{"policy", "v1beta1", "PodSecurityPolicy"},
};

}  // namespace

Status AddBuiltInKinds(Scheme& scheme) {
  for (const auto& k : kBuiltInKinds) {
    GroupVersion gv{std::string(k.group), std::string(k.version)};
    std::string kind(k.kind);
    // The first failure returns at once and leaves the kinds registered so far in the scheme.
    KUBE_TRY_VOID(scheme.AddKnownGVK({gv.group, gv.version, kind}));
    // A list is a kind of its own, named by suffix: Pod also registers PodList.
    KUBE_TRY_VOID(scheme.AddKnownGVK({gv.group, gv.version, kind + "List"}));
    // Runs once per entry, so core v1 is added six times and repeats have to be accepted.
    KUBE_TRY_VOID(scheme.AddGroupVersion(gv));
  }
  return {};
}

std::unique_ptr<Scheme> NewDefaultScheme() {
  auto scheme = std::make_unique<Scheme>();
  // Cannot fail: every entry above has a version and a kind.
  (void)AddBuiltInKinds(*scheme);
  return scheme;
}

}  // namespace kube
