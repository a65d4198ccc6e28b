#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "k8sdiscovery/vendor.h"
#include "kube/controller/manager.h"
#include "kube/core/result.h"

// What start-up needs of the detach controller, which, for a DetachConfig naming this
// cluster, closes the detach gate for good and runs the intent controllers' cleanup
// functions. The reconciler serves the package and its tests alone
// (detachconfig_internal.h).
namespace rulewarden::detachconfig {

// Builds the reconciler over the manager's client and scheme and registers it. The lock
// is the process's one detach gate; cleanup is run in its order on detach.
kube::Status Add(kube::Manager& mgr, DetachLock& lock, std::string cluster_uid,
                 std::shared_ptr<const k8sdiscovery::Vendor> vendor, std::vector<CleanupFunc> cleanup,
                 common::UpdateClusterMetadataFunc update_cluster_uid);

}  // namespace rulewarden::detachconfig
