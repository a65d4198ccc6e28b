#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "k8sdiscovery/vendor.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "kube/core/result.h"

namespace rulewarden::startup {

// What start-up hands to the controllers it registers; all of it outlives the manager's
// run.
struct ControllerWiring {
  kube::Manager& manager;
  kube::WatchManager& watch_manager;
  std::shared_ptr<const k8sdiscovery::Vendor> vendor;
  detachconfig::DetachLock& detach_lock;
  std::string cluster_uid;  // as read at start; each reconciler refreshes its own copy
  common::UpdateClusterMetadataFunc update_cluster_uid;
};

// The registration of the agent's four controllers, each through its package's Add.
// Start-up calls the detach controller's before it launches the stale-violation sweep and
// the three intent controllers' after it, in the order below.

// The detach controller, with the cleanup list: the Decouple functions of the OPA policy,
// policy definition and namespace quota controllers, in that order.
kube::Status addDetachConfigController(const ControllerWiring& wiring);
std::vector<detachconfig::CleanupFunc> CleanupFunctions();
kube::Status addOpaPolicyController(const ControllerWiring& wiring);
kube::Status addPolicyDefinitionController(const ControllerWiring& wiring);
kube::Status addNamespaceQuotaPolicyController(const ControllerWiring& wiring);

}  // namespace rulewarden::startup
