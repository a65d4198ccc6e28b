#include "apis/intents/v1alpha1/opapolicy_types.h"

#include "apis/intents/v1alpha1/intent_status_json.h"
#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

void to_json(nlohmann::json& j, const OpaPolicySpec& s) {
  j = nlohmann::json::object();
  WriteOmitEmpty(j, "policy", s.Policy);
}

void from_json(const nlohmann::json& j, OpaPolicySpec& s) {
  s = OpaPolicySpec{};
  if (!ExpectObject(j, "spec")) return;
  Read(j, "policy", s.Policy);
}

void to_json(nlohmann::json& j, const OpaPolicyStatus& s) { internal::WriteIntentStatus(j, s); }
void from_json(const nlohmann::json& j, OpaPolicyStatus& s) { internal::ReadIntentStatus(j, s); }

void to_json(nlohmann::json& j, const OpaPolicy& o) {
  WriteHeader(j, o);
  Write(j, "spec", o.Spec);
  Write(j, "status", o.Status);
}

void from_json(const nlohmann::json& j, OpaPolicy& o) {
  o = OpaPolicy{};
  if (!ExpectObject(j, "OpaPolicy")) return;
  ReadHeader(j, o);
  Read(j, "spec", o.Spec);
  Read(j, "status", o.Status);
}

void to_json(nlohmann::json& j, const OpaPolicyList& l) { WriteList(j, l); }
void from_json(const nlohmann::json& j, OpaPolicyList& l) { ReadList(j, l); }

}  // namespace rulewarden::intents::v1alpha1
