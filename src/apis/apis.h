#pragma once

#include "kube/core/scheme.h"

namespace rulewarden::apis {

// Gatekeeper's ConstraintTemplate kinds, known to the agent in unstructured form only.
inline constexpr char kConstraintTemplateGroup[] = "templates.gatekeeper.sh";
inline constexpr char kConstraintTemplateVersion[] = "v1beta1";

// The registration functions of every API the agent uses, in order: the intents group,
// Gatekeeper's ConstraintTemplate and ConstraintTemplateList, the insight group.
extern const kube::SchemeBuilder AddToSchemes;

// Runs AddToSchemes in order; the first error is returned unchanged and ends the run.
kube::Status AddToScheme(kube::Scheme& scheme);

}  // namespace rulewarden::apis
