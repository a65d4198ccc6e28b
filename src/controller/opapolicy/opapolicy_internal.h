#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apis/insight/v1alpha1/types.h"
#include "apis/intents/v1alpha1/opapolicy_types.h"
#include "common/cluster_uid.h"
#include "common/decouple.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "controller/intentreconcile/preamble.h"
#include "controller/opapolicy/opapolicy_controller.h"
#include "controller/opapolicy/unsettled_writes.h"
#include "kube/cache/cached_object.h"
#include "kube/client/client.h"
#include "kube/controller/controller.h"
#include "kube/controller/manager.h"
#include "kube/controller/source.h"
#include "kube/controller/watch_manager.h"
#include "kube/log/logger.h"

// The OpaPolicy controller as its package and tests see it; other packages include
// opapolicy_controller.h.
//
// The controller that turns OpaPolicy intents into enforced Gatekeeper objects (constraints,
// mutation objects, RBAC objects), keeps those objects as the intent says, and manages the
// dynamic watches on constraint and mutation kinds.
namespace rulewarden::opapolicy {

using intents::v1alpha1::ConditionStatus;
using intents::v1alpha1::ConditionType;
using intents::v1alpha1::OpaPolicy;
using intents::v1alpha1::OpaPolicyState;

inline constexpr char kControllerName[] = "opapolicy-controller";
// NOLINTNEXTLINE(readability-identifier-naming): the name the agent's design gives it
inline constexpr std::size_t bufferSize = 1024;

// The package logger: the process logger named "opapolicy".
kube::log::Logger logger();

struct PolicyIdentity;

// The OpaViolation objects, shared from the cache, that hold an entry of one policy UID.
using ViolationsOfPolicy =
    std::function<kube::Result<std::vector<kube::KeyedObject>>(const kube::Context&, const std::string& policyUID)>;

// What the reconciler is built from.
struct Dependencies {
  intentreconcile::Dependencies intent;
  // This controller's handle on the dynamic watches, bound to its event channel.
  std::shared_ptr<kube::Registrar> watcher;
  // Lists the kinds watched for any registrar.
  kube::WatchManager& watchManager;
  // Where the cleaning of violation entries finds the objects of a policy. Absent, it
  // lists every OpaViolation through the client and visits each: the same outcome at a
  // cost that grows with the cluster.
  ViolationsOfPolicy violationsOf{};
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

  // Mirrors the audit results of the intent's constraint into violation resources: one
  // object per reported resource carrying this policy's entry, and this policy's entries
  // removed from the resources it no longer reports.
  kube::Status syncOpaViolations(const kube::Context& ctx, OpaPolicy* policy);

  // Merges one report into stored, a private copy of the stored object, and writes it when
  // it changed; stored then holds the server's answer. A conflict merges again into the
  // server's copy.
  kube::Status updateOpaViolation(const kube::Context& ctx, const OpaPolicy& policy,
                                  const insight::v1alpha1::OpaViolation& built, insight::v1alpha1::OpaViolation& stored,
                                  const PolicyIdentity& identity, const std::optional<kube::Time>& auditTime);

  // Removes this policy's entries from every OpaViolation outside active, deleting objects
  // left without entries. Stops at the first failure.
  kube::Status cleanOpaViolations(const kube::Context& ctx, const std::set<kube::ObjectKey>& active,
                                  const PolicyIdentity& identity);
  kube::Status cleanUpOpaViolation(const kube::Context& ctx, const PolicyIdentity& identity,
                                   insight::v1alpha1::OpaViolation violation);

  // True when the live object equals the desired one.
  bool isExpectedConstraint(const kube::Context& ctx, const kube::Json& desired);

  kube::Client& client() const { return preamble_.Client(); }
  kube::Scheme& scheme() const { return preamble_.Scheme(); }

  intentreconcile::Preamble preamble_;
  std::shared_ptr<kube::Registrar> watcher_;
  kube::WatchManager& watch_manager_;
  ViolationsOfPolicy violations_of_;
  UnsettledWrites unsettled_;
};

// The two halves of Add: the reconciler with its registrar, and the controller with its
// three event sources.
kube::Result<std::shared_ptr<ReconcileOpaPolicy>> newReconciler(kube::Manager& mgr, kube::WatchManager& watch_manager,
                                                                std::shared_ptr<kube::EventChannel> events,
                                                                detachconfig::DetachLock* lock, std::string cluster_uid,
                                                                common::UpdateClusterMetadataFunc update_cluster_uid);
kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcileOpaPolicy> reconciler,
                 std::shared_ptr<kube::EventChannel> events);

// Files the OpaViolation objects in the manager's cache under the policy UIDs of their
// entries and returns the lookup by policy UID the reconciler cleans with.
kube::Result<ViolationsOfPolicy> indexViolationsByPolicy(kube::Manager& mgr);

// The object an intent (in unstructured form) controls, as decoupling releases it. Needs
// nothing but the intent.
kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Json& ownedObj);

}  // namespace rulewarden::opapolicy
