#include "apis/intents/v1alpha1/policydefinition_types.h"

#include "apis/intents/v1alpha1/intent_status_json.h"
#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

void to_json(nlohmann::json& j, const PolicyDefinitionSpec& s) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "object", s.Object);
}

void from_json(const nlohmann::json& j, PolicyDefinitionSpec& s) {
  s = PolicyDefinitionSpec{};
  if (!ExpectObject(j, "spec")) return;
  Read(j, "object", s.Object);
}

void to_json(nlohmann::json& j, const PolicyDefinitionStatus& s) {
  internal::WriteIntentStatus(j, s);
}
void from_json(const nlohmann::json& j, PolicyDefinitionStatus& s) {
  internal::ReadIntentStatus(j, s);
}

void to_json(nlohmann::json& j, const PolicyDefinition& o) {
  WriteHeader(j, o);
  Write(j, "spec", o.Spec);
  Write(j, "status", o.Status);
}

void from_json(const nlohmann::json& j, PolicyDefinition& o) {
  o = PolicyDefinition{};
  if (!ExpectObject(j, "PolicyDefinition")) return;
  ReadHeader(j, o);
  Read(j, "spec", o.Spec);
  Read(j, "status", o.Status);
}

void to_json(nlohmann::json& j, const PolicyDefinitionList& l) { WriteList(j, l); }
void from_json(const nlohmann::json& j, PolicyDefinitionList& l) { ReadList(j, l); }

}  // namespace rulewarden::intents::v1alpha1
