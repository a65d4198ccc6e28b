#pragma once

#include "kube/core/json_fields.h"

// OpaPolicy, PolicyDefinition, NamespaceQuotaPolicy and DetachConfig share the shape of a
// kind (a spec and a status, both always written), and the first three the shape of their
// status; only the type of the computed state differs. Shared by their encoders only.
namespace rulewarden::intents::v1alpha1::internal {

template <class S>
constexpr auto IntentStatusFields() {
  using namespace kube::json_fields;
  return Fields("status", Field("conditions", &S::Conditions, OmitEmpty),
                Field("computedState", &S::ComputedState, OmitEmpty),
                Field("observedGeneration", &S::ObservedGeneration, OmitEmpty));
}

template <class T>
constexpr auto IntentFields(const char* kind) {
  using namespace kube::json_fields;
  return ObjectFields<T>(kind, Field("spec", &T::Spec), Field("status", &T::Status));
}

}  // namespace rulewarden::intents::v1alpha1::internal
