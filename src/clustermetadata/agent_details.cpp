#include "clustermetadata/agent_details.h"

namespace rulewarden::clustermetadata {

kube::Result<AgentConfig> GetAgentDetails(const kube::Context& ctx, kube::Reader& client,
                                          const std::string& namespace_name) {
  auto found = KUBE_TRY(client.GetShared(ctx, {"", "v1", "ConfigMap"}, {namespace_name, kStackConfigMapName}));
  const kube::Json& config_map = *found;

  // A map without data (or with null data) gives the empty record.
  kube::Json document;
  if (const kube::Json* raw = kube::NestedField(config_map, {"data"}); raw != nullptr && !raw->is_null()) {
    auto data = KUBE_TRY_WRAP(kube::NestedStringMap(config_map, {"data"}), "marshaling stack config map");
    document = kube::Json(*data);
  }

  return KUBE_TRY_WRAP(DecodeAgentConfig(document), "unmarshaling stack config");
}

}  // namespace rulewarden::clustermetadata
