/*
 * Makes the agent's API kinds known to a scheme by running a fixed list of registration functions
 * in order.
 */
#include "apis/apis.h"

#include "apis/insight/v1alpha1/register.h"
#include "apis/intents/v1alpha1/register.h"

namespace rulewarden::apis {

namespace {

kube::Status addConstraintTemplateKinds(kube::Scheme& scheme) {
  kube::GroupVersion gv{kConstraintTemplateGroup, kConstraintTemplateVersion};
  // Both kinds are registered by name alone; an error ends the function before the group version
  // is added.
  KUBE_TRY_VOID(scheme.AddKnownGVK({gv.group, gv.version, "ConstraintTemplate"}));
  KUBE_TRY_VOID(scheme.AddKnownGVK({gv.group, gv.version, "ConstraintTemplateList"}));
  return scheme.AddGroupVersion(gv);
}

}  // namespace

const kube::SchemeBuilder AddToSchemes{
    intents::v1alpha1::AddToScheme,
    addConstraintTemplateKinds,
    insight::v1alpha1::AddToScheme,
};

kube::Status AddToScheme(kube::Scheme& scheme) { return AddToSchemes.AddToScheme(scheme); }

}  // namespace rulewarden::apis
