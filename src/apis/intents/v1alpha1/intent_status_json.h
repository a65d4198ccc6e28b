#pragma once

#include <nlohmann/json.hpp>

#include "apis/intents/v1alpha1/condition_types.h"
#include "kube/core/json_fields.h"

// The status of OpaPolicy, PolicyDefinition and NamespaceQuotaPolicy has one shape; only
// the type of the computed state differs. Shared by their encoders only.
namespace rulewarden::intents::v1alpha1::internal {

template <class S>
void WriteIntentStatus(nlohmann::json& j, const S& s) {
  using namespace kube::json_fields;
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "conditions", s.Conditions);
  WriteOmitEmpty(j, "computedState", s.ComputedState);
  WriteOmitEmpty(j, "observedGeneration", s.ObservedGeneration);
}

template <class S>
void ReadIntentStatus(const nlohmann::json& j, S& s) {
  using namespace kube::json_fields;
  s = S{};
  if (!ExpectObject(j, "status")) return;
  Read(j, "conditions", s.Conditions);
  Read(j, "computedState", s.ComputedState);
  Read(j, "observedGeneration", s.ObservedGeneration);
}

}  // namespace rulewarden::intents::v1alpha1::internal
