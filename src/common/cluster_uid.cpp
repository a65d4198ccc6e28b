#include "common/cluster_uid.h"

#include "clustermetadata/agent_details.h"

namespace rulewarden::common {

kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Client& client) {
  // The environment is read again on each call.
  return GetLatestClusterUID(ctx, client, clustermetadata::PodNamespaceSources::FromProcess());
}

kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Client& client,
                                              const clustermetadata::PodNamespaceSources& sources) {
  auto namespace_name = KUBE_TRY_WRAP(clustermetadata::GetPodNamespace(sources), "failed to get pod namespace");
  auto details =
      KUBE_TRY_WRAP(clustermetadata::GetAgentDetails(ctx, client, namespace_name), "failed to get agent details");
  return std::move(details.UID);
}

}  // namespace rulewarden::common
