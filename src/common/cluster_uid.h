#pragma once

#include <functional>
#include <string>

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace rulewarden::common {

// Re-reads the cluster UID; every reconciler holds one and calls it at the start of each
// reconcile.
using UpdateClusterMetadataFunc = std::function<kube::Result<std::string>(const kube::Context&, kube::Reader&)>;

// The cluster UID from the agent details in the pod's namespace; may be empty.
kube::Result<std::string> GetLatestClusterUID(const kube::Context& ctx, kube::Reader& client);

}  // namespace rulewarden::common
