#include "apis/intents/v1alpha1/namespacequotapolicy_types.h"

#include "apis/intents/v1alpha1/intent_status_json.h"
#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

void to_json(nlohmann::json& j, const NamespaceQuotaPolicySpec& s) {
  j = nlohmann::json::object();
  Write(j, "namespaceSelector", s.NamespaceSelector);
  Write(j, "policy", s.Policy);
}

void from_json(const nlohmann::json& j, NamespaceQuotaPolicySpec& s) {
  s = NamespaceQuotaPolicySpec{};
  if (!ExpectObject(j, "spec")) return;
  Read(j, "namespaceSelector", s.NamespaceSelector);
  Read(j, "policy", s.Policy);
}

void to_json(nlohmann::json& j, const NamespaceQuotaPolicyStatus& s) {
  internal::WriteIntentStatus(j, s);
}
void from_json(const nlohmann::json& j, NamespaceQuotaPolicyStatus& s) {
  internal::ReadIntentStatus(j, s);
}

void to_json(nlohmann::json& j, const NamespaceQuotaPolicy& o) {
  WriteHeader(j, o);
  Write(j, "spec", o.Spec);
  Write(j, "status", o.Status);
}

void from_json(const nlohmann::json& j, NamespaceQuotaPolicy& o) {
  o = NamespaceQuotaPolicy{};
  if (!ExpectObject(j, "NamespaceQuotaPolicy")) return;
  ReadHeader(j, o);
  Read(j, "spec", o.Spec);
  Read(j, "status", o.Status);
}

void to_json(nlohmann::json& j, const NamespaceQuotaPolicyList& l) { WriteList(j, l); }
void from_json(const nlohmann::json& j, NamespaceQuotaPolicyList& l) { ReadList(j, l); }

}  // namespace rulewarden::intents::v1alpha1
