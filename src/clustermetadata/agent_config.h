#pragma once

#include <array>
#include <string>
#include <string_view>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::clustermetadata {

// The agent details record the management plane keeps in the configuration map
// "stack-config". Only UID is used by the agent; the rest is carried along.
struct AgentConfig {
  std::string ClusterName;
  std::string ManagementClusterName;
  std::string ProvisionerName;
  std::string UID;  // the cluster UID
  std::string OrgID;
  std::string ZeltHost;
  std::string ImageRegistryURL;  // may be absent

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// One field of the record and its JSON key.
struct AgentConfigField {
  std::string_view json_key;
  std::string AgentConfig::*member;
  bool omit_empty;
};

inline constexpr std::array<AgentConfigField, 7> kAgentConfigFields{{
    {"cluster_name", &AgentConfig::ClusterName, false},
    {"management_cluster_name", &AgentConfig::ManagementClusterName, false},
    {"provisioner_name", &AgentConfig::ProvisionerName, false},
    {"resource_uid", &AgentConfig::UID, false},
    {"org_id", &AgentConfig::OrgID, false},
    {"zelt_host", &AgentConfig::ZeltHost, false},
    {"image_registry_url", &AgentConfig::ImageRegistryURL, true},
}};

// Decodes a JSON object into a fresh record. Keys that name no field are ignored and
// fields without a key stay empty; null decodes to the empty record. A key matches its
// field exactly or, when the exact key is absent, without regard to letter case (Unicode
// simple folding); of several such keys the last in byte order wins. A matching key whose
// value is not a text, or a document that is not an object, is an error.
kube::Result<AgentConfig> DecodeAgentConfig(const kube::Json& document);

// The record as a JSON object of its keys, leaving out an empty image registry address.
kube::Json EncodeAgentConfig(const AgentConfig& config);

}  // namespace rulewarden::clustermetadata
