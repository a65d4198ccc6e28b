/*
 * Registers the four intent kinds with a scheme, one builder step per kind, all under the same
 * group version.
 */
#include "apis/intents/v1alpha1/register.h"

#include "apis/domain.h"
#include "apis/intents/v1alpha1/types.h"

namespace rulewarden::intents::v1alpha1 {

namespace {

template <class T, class TList>
kube::SchemeBuilder::Step registerKind(const char* kind) {
  // Captures the pointer and not the text, so kind must outlive the builder; the string literals
  // passed below do.
  return [kind](kube::Scheme& scheme) -> kube::Status {
    KUBE_TRY_VOID((scheme.AddKnownTypes<T, TList>(SchemeGroupVersion, kind)));
    // Each kind's step adds the same group version, so this relies on repeated adding being
    // accepted.
    return scheme.AddGroupVersion(SchemeGroupVersion);
  };
}

}  // namespace

const kube::GroupVersion SchemeGroupVersion{std::string(apis::kIntentsGroup), "v1alpha1"};

const kube::SchemeBuilder SchemeBuilder{
    registerKind<OpaPolicy, OpaPolicyList>("OpaPolicy"),
    registerKind<PolicyDefinition, PolicyDefinitionList>("PolicyDefinition"),
    registerKind<NamespaceQuotaPolicy, NamespaceQuotaPolicyList>("NamespaceQuotaPolicy"),
    registerKind<DetachConfig, DetachConfigList>("DetachConfig"),
};

kube::Status AddToScheme(kube::Scheme& scheme) { return SchemeBuilder.AddToScheme(scheme); }

}  // namespace rulewarden::intents::v1alpha1
