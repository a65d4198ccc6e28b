#pragma once

#include <string>

#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "kube/core/result.h"

// What start-up needs of the OpaPolicy controller, which turns OpaPolicy intents into
// enforced Gatekeeper objects. The reconciler and its steps serve the package and its tests
// alone (opapolicy_internal.h).
namespace rulewarden::opapolicy {

// Registers the controller with the manager. lock and update_cluster_uid may be absent.
kube::Status Add(kube::Manager& mgr, kube::WatchManager& watch_manager, detachconfig::DetachLock* lock,
                 std::string cluster_uid, common::UpdateClusterMetadataFunc update_cluster_uid);

// The detach cleanup: decouples every OpaPolicy and the objects written from it.
kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach);

}  // namespace rulewarden::opapolicy
