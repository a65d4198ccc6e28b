#pragma once

#include <string>

#include "clustermetadata/agent_config.h"
#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace rulewarden::clustermetadata {

// The configuration map that holds the agent details, one data key per record field.
inline constexpr const char* kStackConfigMapName = "stack-config";

// Reads the agent details from "stack-config" in namespace_name. The client decides where
// the map comes from (a direct client at start-up, the cache-backed one in controllers);
// any Reader will do. A failed read, "not found" included, is returned unchanged; a map
// without data gives the empty record.
kube::Result<AgentConfig> GetAgentDetails(const kube::Context& ctx, kube::Reader& client,
                                          const std::string& namespace_name);

}  // namespace rulewarden::clustermetadata
