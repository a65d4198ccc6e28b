#pragma once

#include "kube/core/json.h"
#include "kube/core/scheme.h"

namespace rulewarden::insight::v1alpha1 {

// The insight group at version v1alpha1.
extern const kube::GroupVersion SchemeGroupVersion;

// One step: OpaViolation and OpaViolationList under SchemeGroupVersion.
extern const kube::SchemeBuilder SchemeBuilder;

kube::Status AddToScheme(kube::Scheme& scheme);

}  // namespace rulewarden::insight::v1alpha1
