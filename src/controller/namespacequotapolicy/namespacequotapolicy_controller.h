#pragma once

#include <string>

#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "kube/controller/manager.h"
#include "kube/core/result.h"

// What start-up needs of the NamespaceQuotaPolicy controller, which keeps the ResourceQuota
// a policy carries in every namespace its selector picks. The reconciler and its steps
// serve the package and its tests alone (namespacequotapolicy_internal.h).
namespace rulewarden::namespacequotapolicy {

// Registers the controller with the manager. lock and update_cluster_uid may be absent.
kube::Status Add(kube::Manager& mgr, detachconfig::DetachLock* lock, std::string cluster_uid,
                 common::UpdateClusterMetadataFunc update_cluster_uid);

// The detach cleanup: releases every quota written from a NamespaceQuotaPolicy and deletes
// the policies.
kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach);

}  // namespace rulewarden::namespacequotapolicy
