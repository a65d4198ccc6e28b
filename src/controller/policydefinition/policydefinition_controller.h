#pragma once

#include <string>

#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "k8sdiscovery/vendor.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "kube/core/result.h"

// What start-up needs of the PolicyDefinition controller, which installs the cluster
// objects PolicyDefinition intents carry. The reconciler and its steps serve the package
// and its tests alone (policydefinition_internal.h).
namespace rulewarden::policydefinition {

// Registers the controller with the manager. The server version comes from the vendor
// record; lock and update_cluster_uid may be absent.
kube::Status Add(kube::Manager& mgr, kube::WatchManager& watch_manager, const k8sdiscovery::Vendor* vendor,
                 detachconfig::DetachLock* lock, std::string cluster_uid,
                 common::UpdateClusterMetadataFunc update_cluster_uid);

// The detach cleanup: decouples every PolicyDefinition and the object written from it.
kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach);

}  // namespace rulewarden::policydefinition
