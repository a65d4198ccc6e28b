#pragma once

#include <string>

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace rulewarden::clustermetadata {

// The agent details record, kept as the data of the configuration map "stack-config".
struct AgentConfig {
  std::string ClusterName;            // "cluster_name"
  std::string ManagementClusterName;  // "management_cluster_name"
  std::string ProvisionerName;        // "provisioner_name"
  std::string UID;                    // "resource_uid"
  std::string OrgID;                  // "org_id"
  std::string ZeltHost;               // "zelt_host"
  std::string ImageRegistryURL;       // "image_registry_url"
};

inline constexpr const char* kStackConfigName = "stack-config";

// Reads "stack-config" in the namespace through the client. A key that matches a field
// only without regard to letter case fills it when the exact key is absent; other keys
// are ignored. A failed read is returned unchanged.
kube::Result<AgentConfig> GetAgentDetails(const kube::Context& ctx, kube::Reader& client,
                                          const std::string& namespace_name);

}  // namespace rulewarden::clustermetadata
