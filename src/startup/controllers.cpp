#include "startup/controllers.h"

#include "controller/opapolicy/opapolicy_controller.h"

namespace rulewarden::startup {

// Not yet built: detachconfig::Add(manager, lock, cluster UID, vendor, cleanup list,
// GetLatestClusterUID).
kube::Status addDetachConfigController(const ControllerWiring&) { return {}; }

kube::Status addOpaPolicyController(const ControllerWiring& wiring) {
  return opapolicy::Add(wiring.manager, wiring.watch_manager,
                        &wiring.detach_lock, wiring.cluster_uid, wiring.update_cluster_uid);
}

// Not yet built: policydefinition::Add(manager, watch manager, vendor, lock, cluster UID,
// GetLatestClusterUID).
kube::Status addPolicyDefinitionController(const ControllerWiring&) { return {}; }

// Not yet built: namespacequotapolicy::Add(manager, lock, cluster UID, GetLatestClusterUID).
kube::Status addNamespaceQuotaPolicyController(const ControllerWiring&) { return {}; }

}  // namespace rulewarden::startup
