#pragma once

#include "kube/core/json.h"
#include "kube/core/scheme.h"

namespace rulewarden::intents::v1alpha1 {

// The intents group at version v1alpha1. Comparisons of owner references with the intents
// group use SchemeGroupVersion.String().
extern const kube::GroupVersion SchemeGroupVersion;

// One step per kind: the kind and its list under SchemeGroupVersion, and the group version.
extern const kube::SchemeBuilder SchemeBuilder;

kube::Status AddToScheme(kube::Scheme& scheme);

}  // namespace rulewarden::intents::v1alpha1
