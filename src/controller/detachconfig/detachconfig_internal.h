#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apis/intents/v1alpha1/detachconfig_types.h"
#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_controller.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "k8sdiscovery/vendor.h"
#include "kube/controller/controller.h"
#include "kube/controller/manager.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"

// The detach controller as its package and tests see it; other packages include
// detachconfig_controller.h, detach_lock.h and detachconfig_reconciler.h.
//
// The controller that detaches this cluster: for a DetachConfig naming this cluster it
// closes the detach gate for good, waits until no intent reconcile runs, runs the intent
// controllers' cleanup functions in order and reports the outcome in this agent's own
// entry of the DetachConfig's status.
namespace rulewarden::detachconfig {

// The name this agent answers to in a DetachConfig's extension lists.
inline constexpr char kExtensionName[] = "rulewarden";
// The controller's name, under which the framework logs and counts its reconciles.
inline constexpr char kControllerName[] = "detachconfig";

inline constexpr char kWaitForControllers[] = "wait for all other controllers to stop, retrying";
inline constexpr char kStatusInitialized[] = "status initialized";
inline constexpr char kCleanupFailed[] = "failed to perform cleanup functions";

// The logger cleanup functions receive: the process logger named "controllers", then
// "detachconfig-controller".
kube::log::Logger logger();

class ReconcileDetachConfig : public kube::Reconciler {
 public:
  // The record's Client, Scheme and DetachLock must be set. vendor, which may be absent,
  // keeps the record's ServerVersion alive.
  ReconcileDetachConfig(DetachConfigReconciler record, std::shared_ptr<const k8sdiscovery::Vendor> vendor);

  // One step of a detach: "Unspecified" is recorded on the first pass, the cleanup runs on
  // the next. A cleanup that fails is recorded as "Failed" and the reconcile ends with its
  // error, so that the framework's back-off runs it again until it succeeds.
  kube::Result<kube::ReconcileResult> Reconcile(const kube::Context& ctx, const kube::Request& request) override;

 private:
  // Runs the cleanup functions in list order, stopping at the first failure.
  kube::Status runCleanupFuncs(const kube::Context& ctx);

  // Writes entry as this agent's status entry through the status subresource, leaving the
  // other extensions' entries as they are stored. Writes nothing when the entry is already
  // there; a conflict is retried on a fresh copy.
  kube::Status writeEntry(const kube::Context& ctx, intents::v1alpha1::DetachConfig& config,
                          const intents::v1alpha1::ExtensionStatus& entry);

  DetachConfigReconciler record_;
  std::shared_ptr<const k8sdiscovery::Vendor> vendor_;
};

// The two halves of Add.
std::shared_ptr<ReconcileDetachConfig> newReconciler(kube::Manager& mgr, DetachLock& lock, std::string cluster_uid,
                                                     std::shared_ptr<const k8sdiscovery::Vendor> vendor,
                                                     std::vector<CleanupFunc> cleanup,
                                                     common::UpdateClusterMetadataFunc update_cluster_uid);
// A controller named "detachconfig" with the framework's default options, watching every
// change of every DetachConfig, status changes included.
kube::Status SetupWithManager(kube::Manager& mgr, std::shared_ptr<ReconcileDetachConfig> reconciler);

}  // namespace rulewarden::detachconfig
