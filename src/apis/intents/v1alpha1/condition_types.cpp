#include "apis/intents/v1alpha1/condition_types.h"

#include "kube/core/json_fields.h"

namespace rulewarden::intents::v1alpha1 {

using namespace kube::json_fields;

void to_json(nlohmann::json& j, const Condition& c) {
  j = nlohmann::json::object();
  Write(j, "type", c.Type);
  Write(j, "status", c.Status);
  WriteOmitEmpty(j, "severity", c.Severity);
  WriteOmitEmpty(j, "reason", c.Reason);
  WriteOmitEmpty(j, "message", c.Message);
  Write(j, "lastUpdateTime", c.LastUpdateTime);
}

void from_json(const nlohmann::json& j, Condition& c) {
  c = Condition{};
  if (!ExpectObject(j, "condition")) return;
  Read(j, "type", c.Type);
  Read(j, "status", c.Status);
  Read(j, "severity", c.Severity);
  Read(j, "reason", c.Reason);
  Read(j, "message", c.Message);
  Read(j, "lastUpdateTime", c.LastUpdateTime);
}

}  // namespace rulewarden::intents::v1alpha1
