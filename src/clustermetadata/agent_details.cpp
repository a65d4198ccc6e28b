/*
 * Fetches one configuration map and turns its data into the agent details record, naming the
 * failed stage in errors that arise after the read.
 */
#include "clustermetadata/agent_details.h"

namespace rulewarden::clustermetadata {

kube::Result<AgentConfig> GetAgentDetails(const kube::Context& ctx, kube::Reader& client,
                                          const std::string& namespace_name) {
  // The empty group is the core API group, where ConfigMap lives.
  auto found = KUBE_TRY(client.GetShared(ctx, {"", "v1", "ConfigMap"}, {namespace_name, kStackConfigMapName}));
  // Refers into what found holds, so found must stay alive while config_map and raw are in use.
  const kube::Json& config_map = *found;

  // A map without data (or with null data) gives the empty record.
  kube::Json document;
  if (const kube::Json* raw = kube::NestedField(config_map, {"data"}); raw != nullptr && !raw->is_null()) {
    auto data = kube::NestedStringMap(config_map, {"data"});
    if (!data) return kube::Fail(kube::Wrap(std::move(data).error(), "marshaling stack config map"));
    document = kube::Json(**data);
  }

  // A document still null at this point decodes to the empty record.
  auto config = DecodeAgentConfig(document);
  if (!config) return kube::Fail(kube::Wrap(std::move(config).error(), "unmarshaling stack config"));
  return std::move(*config);
}

}  // namespace rulewarden::clustermetadata
