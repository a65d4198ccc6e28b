#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "apis/intents/v1alpha1/opapolicy_types.h"
#include "common/cluster_uid.h"
#include "common/decouple.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "controller/intentreconcile/preamble.h"
#include "kube/client/client.h"
#include "kube/controller/controller.h"
#include "kube/controller/manager.h"
#include "kube/controller/source.h"
#include "kube/controller/watch_manager.h"
#include "kube/log/logger.h"

// The controller that turns OpaPolicy intents into enforced Gatekeeper objects (constraints,
// mutation objects, RBAC objects), keeps those objects as the intent says, and manages the
// dynamic watches on constraint and mutation kinds.
namespace rulewarden::opapolicy {

using intents::v1alpha1::ConditionStatus;
using intents::v1alpha1::ConditionType;
using intents::v1alpha1::OpaPolicy;
using intents::v1alpha1::OpaPolicyState;

inline constexpr char kControllerName[] = "opapolicy-controller";
inline constexpr std::size_t bufferSize = 1024;

// The package logger: the process logger named "opapolicy".
kube::log::Logger logger();

// What the reconciler is built from.
struct Dependencies {
  intentreconcile::Dependencies intent;
  // This controller's handle on the dynamic watches, bound to its event channel.
  std::shared_ptr<kube::Registrar> watcher;
  // Lists the kinds watched for any registrar.
  kube::WatchManager& watchManager;
};

class ReconcileOpaPolicy : public kube::Reconciler {
 public:
  explicit ReconcileOpaPolicy(Dependencies deps);

  // Applies one intent: the shared preamble, then its object and its status, then the
  // mirroring of its audit results. A deleted intent prunes the dynamic watches.
  kube::Result<kube::ReconcileResult> Reconcile(const kube::Context& ctx, const kube::Request& request) override;

 private:
  // Tests reach the steps below through this seam.
  friend class ReconcileOpaPolicyTestPeer;

  // Removes the dynamic watches on constraint and mutation kinds that no remaining intent
  // names; returns every kind still watched.
  kube::Result<std::vector<kube::GroupVersionKind>> removeUndesiredWatches();

  // Merges one condition and the computed state into the intent's status and writes it
  // through the status subresource, unless nothing changed. policy is changed in memory.
  kube::Status updateStatus(const kube::Context& ctx, OpaPolicy* policy, const ConditionType& conditionType,
                            const ConditionStatus& conditionStatus, const std::string& conditionReason,
                            const std::string& conditionMessage, const OpaPolicyState& desiredPhase);

  // Builds and applies the intent's object and reports the outcome in its status.
  kube::Status syncConstraints(const kube::Context& ctx, OpaPolicy* policy);

  // Mirrors the audit results of the intent's constraint into violation resources.
  kube::Status syncOpaViolations(const kube::Context& ctx, OpaPolicy* policy);

  // True when the live object equals the desired one.
  bool isExpectedConstraint(const kube::Context& ctx, const kube::Json& desired);

  kube::Client& client() const { return preamble_.Client(); }
  kube::Scheme& scheme() const { return preamble_.Scheme(); }

  intentreconcile::Preamble preamble_;
  std::shared_ptr<kube::Registrar> watcher_;
  kube::WatchManager& watchManager_;
};

// Registers the controller with the manager. lock and update_cluster_uid may be absent.
kube::Status Add(kube::Manager& mgr, kube::WatchManager& watch_manager, detachconfig::DetachLock* lock,
                 std::string cluster_uid, common::UpdateClusterMetadataFunc update_cluster_uid);

// The two halves of Add: the reconciler with its registrar, and the controller with its
// three event sources.
kube::Result<std::shared_ptr<ReconcileOpaPolicy>> newReconciler(kube::Manager& mgr, kube::WatchManager& watch_manager,
                                                                std::shared_ptr<kube::EventChannel> events,
                                                                detachconfig::DetachLock* lock, std::string cluster_uid,
                                                                common::UpdateClusterMetadataFunc update_cluster_uid);
kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcileOpaPolicy> reconciler,
                 std::shared_ptr<kube::EventChannel> events);

// The detach cleanup: decouples every OpaPolicy and the objects written from it.
kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach);

// The object an intent (in unstructured form) controls, as decoupling releases it. Needs
// nothing but the intent.
kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Json& ownedObj);

}  // namespace rulewarden::opapolicy
