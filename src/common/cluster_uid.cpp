/*
 * Finds the cluster's UID in two steps, first the namespace of the agent's pod and then the agent
 * details kept there, stopping at the first failure with a wrapped error.
 */
#include "common/cluster_uid.h"

#include "clustermetadata/agent_details.h"

namespace rulewarden::common {

kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Client& client) {
  // The environment is read again on each call.
  return GetLatestClusterUID(ctx, client, clustermetadata::PodNamespaceSources::FromProcess());
}

kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Client& client,
                                              const clustermetadata::PodNamespaceSources& sources) {
  auto namespace_name = clustermetadata::GetPodNamespace(sources);
  if (!namespace_name) return kube::Fail(kube::Wrap(std::move(namespace_name).error(), "failed to get pod namespace"));
  auto details = clustermetadata::GetAgentDetails(ctx, client, *namespace_name);
  if (!details) return kube::Fail(kube::Wrap(std::move(details).error(), "failed to get agent details"));
  // Empty, and not an error, when the map lacks the "resource_uid" key.
  return std::move(details->UID);
}

}  // namespace rulewarden::common
