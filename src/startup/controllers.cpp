/*
 * Unpacks the shared wiring into the arguments of each controller package's Add and returns that
 * call's status unchanged. The detach controller also receives the other packages' Decouple
 * functions.
 */
#include "startup/controllers.h"

#include "controller/detachconfig/detachconfig_controller.h"
#include "controller/namespacequotapolicy/namespacequotapolicy_controller.h"
#include "controller/opapolicy/opapolicy_controller.h"
#include "controller/policydefinition/policydefinition_controller.h"

namespace rulewarden::startup {

std::vector<detachconfig::CleanupFunc> CleanupFunctions() {
  return {opapolicy::Decouple, policydefinition::Decouple, namespacequotapolicy::Decouple};
}

kube::Status addDetachConfigController(const ControllerWiring& wiring) {
  return detachconfig::Add(wiring.manager, wiring.detach_lock, wiring.cluster_uid, wiring.vendor, CleanupFunctions(),
                           wiring.update_cluster_uid);
}

kube::Status addOpaPolicyController(const ControllerWiring& wiring) {
  // The member is a reference, so this is the address of the lock itself and stays valid after the
  // wiring is gone.
  return opapolicy::Add(wiring.manager, wiring.watch_manager, &wiring.detach_lock, wiring.cluster_uid,
                        wiring.update_cluster_uid);
}

kube::Status addPolicyDefinitionController(const ControllerWiring& wiring) {
  // The raw pointer carries no ownership: a shared_ptr elsewhere, such as the one in the wiring,
  // has to keep the vendor alive while the controller uses it.
  return policydefinition::Add(wiring.manager, wiring.watch_manager, wiring.vendor.get(), &wiring.detach_lock,
                               wiring.cluster_uid, wiring.update_cluster_uid);
}

kube::Status addNamespaceQuotaPolicyController(const ControllerWiring& wiring) {
  return namespacequotapolicy::Add(wiring.manager, &wiring.detach_lock, wiring.cluster_uid, wiring.update_cluster_uid);
}

}  // namespace rulewarden::startup
