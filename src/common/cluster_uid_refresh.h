#pragma once

#include <string>

#include "common/cluster_uid.h"
#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"

namespace rulewarden::common {

// The cluster UID refresh every reconciler runs before it reads the object it was called
// for. Without an update function nothing happens. An error of the function is returned
// unchanged; an empty UID is logged and returned as the error "clusterUID is empty"; a UID
// that differs from held_uid (byte for byte) is logged and replaces it. On success the
// reconcile goes on with held_uid. Not for concurrent use on one held_uid: a reconciler
// runs one reconcile at a time.
kube::Status RefreshClusterUID(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& logger,
                               const UpdateClusterMetadataFunc& update_cluster_uid, std::string& held_uid);

}  // namespace rulewarden::common
