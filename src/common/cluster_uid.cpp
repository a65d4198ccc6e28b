#include "common/cluster_uid.h"

#include "clustermetadata/agent_details.h"
#include "clustermetadata/pod_namespace.h"

namespace rulewarden::common {

kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Reader& client) {
  auto namespace_name = clustermetadata::GetPodNamespace();
  if (!namespace_name) return kube::Fail(kube::Wrap(namespace_name.error(), "failed to get pod namespace"));
  auto details = clustermetadata::GetAgentDetails(ctx, client, *namespace_name);
  if (!details) return kube::Fail(kube::Wrap(details.error(), "failed to get agent details"));
  return details->UID;
}

}  // namespace rulewarden::common
