#include "startup/controllers.h"

namespace rulewarden::startup {

// Not yet built: detachconfig::Add(manager, lock, cluster UID, vendor, cleanup list,
// GetLatestClusterUID).
kube::Status addDetachConfigController(const ControllerWiring&) { return {}; }

// Not yet built: opapolicy::Add(manager, watch manager, vendor, lock, cluster UID,
// GetLatestClusterUID).
kube::Status addOpaPolicyController(const ControllerWiring&) { return {}; }

// Not yet built: policydefinition::Add(manager, watch manager, vendor, lock, cluster UID,
// GetLatestClusterUID).
kube::Status addPolicyDefinitionController(const ControllerWiring&) { return {}; }

// Not yet built: namespacequotapolicy::Add(manager, lock, cluster UID, GetLatestClusterUID).
kube::Status addNamespaceQuotaPolicyController(const ControllerWiring&) { return {}; }

}  // namespace rulewarden::startup
