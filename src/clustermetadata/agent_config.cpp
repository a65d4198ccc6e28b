#include "clustermetadata/agent_config.h"

#include "support/equal_fold.h"

namespace rulewarden::clustermetadata {

namespace {

// The value that fills the field with this key, or null when no key matches.
const kube::Json* valueForKey(const kube::Json& document, std::string_view json_key) {
  if (auto exact = document.find(json_key); exact != document.end()) return &*exact;
  const kube::Json* found = nullptr;
  // Objects iterate in byte order of their keys, so the last match is the last in that order.
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (support::EqualFoldASCII(it.key(), json_key)) found = &it.value();
  }
  return found;
}

}  // namespace

kube::Result<AgentConfig> DecodeAgentConfig(const kube::Json& document) {
  AgentConfig config;
  if (document.is_null()) return config;
  if (!document.is_object()) {
    return kube::Fail(std::string("cannot decode a JSON ") + document.type_name() + " into the agent details");
  }
  for (const AgentConfigField& field : kAgentConfigFields) {
    const kube::Json* value = valueForKey(document, field.json_key);
    if (value == nullptr) continue;
    if (!value->is_string()) {
      return kube::Fail("cannot decode a JSON " + std::string(value->type_name()) + " into the text field \"" +
                        std::string(field.json_key) + "\"");
    }
    config.*field.member = value->get<std::string>();
  }
  return config;
}

kube::Json EncodeAgentConfig(const AgentConfig& config) {
  kube::Json document = kube::Json::object();
  for (const AgentConfigField& field : kAgentConfigFields) {
    const std::string& value = config.*field.member;
    if (field.omit_empty && value.empty()) continue;
    document[std::string(field.json_key)] = value;
  }
  return document;
}

}  // namespace rulewarden::clustermetadata
