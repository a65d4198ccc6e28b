#include "apis/insight/v1alpha1/register.h"

#include "apis/domain.h"
#include "apis/insight/v1alpha1/opaviolation_types.h"

namespace rulewarden::insight::v1alpha1 {

// Globals of one file are initialised in the order of their definition, so this one is ready
// before SchemeBuilder.
const kube::GroupVersion SchemeGroupVersion{std::string(apis::kInsightGroup), "v1alpha1"};

const kube::SchemeBuilder SchemeBuilder{
    [](kube::Scheme& scheme) -> kube::Status {
      KUBE_TRY_VOID((scheme.AddKnownTypes<OpaViolation, OpaViolationList>(SchemeGroupVersion, "OpaViolation")));
      return scheme.AddGroupVersion(SchemeGroupVersion);
    },
};

kube::Status AddToScheme(kube::Scheme& scheme) { return SchemeBuilder.AddToScheme(scheme); }

}  // namespace rulewarden::insight::v1alpha1
