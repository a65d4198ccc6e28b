#pragma once

#include <functional>
#include <string>

#include "clustermetadata/pod_namespace.h"
#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace rulewarden::common {

// Re-reads the cluster UID. Start-up hands GetLatestClusterUID to every controller as one.
using UpdateClusterMetadataFunc = std::function<kube::Result<std::string>(const kube::Context&, kube::Client&)>;

// The current cluster UID from the agent details in the pod's namespace, read through
// client. An empty UID is not an error here. Errors keep their cause inspectable (a
// missing "stack-config" is still "not found").
kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Client& client);
// As above with the pod namespace taken from the given sources.
kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Client& client,
                                              const clustermetadata::PodNamespaceSources& sources);

}  // namespace rulewarden::common
