#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apis/intents/v1alpha1/namespacequotapolicy_types.h"
#include "common/cluster_uid.h"
#include "common/decouple.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "controller/intentreconcile/preamble.h"
#include "controller/namespacequotapolicy/namespacequotapolicy_controller.h"
#include "kube/client/client.h"
#include "kube/controller/controller.h"
#include "kube/controller/handler.h"
#include "kube/controller/manager.h"
#include "kube/core/labels.h"
#include "kube/log/logger.h"

// The NamespaceQuotaPolicy controller as its package and tests see it; other packages
// include namespacequotapolicy_controller.h.
//
// The controller that keeps the ResourceQuota a NamespaceQuotaPolicy carries in every
// namespace its selector picks, and in no other, never touching the privileged namespaces
// nor those being deleted. A reconcile handles either every namespace (a change of the
// policy) or the one its request names (a change of that namespace or of its quota).
namespace rulewarden::namespacequotapolicy {

using intents::v1alpha1::NamespaceQuotaPolicy;
using intents::v1alpha1::NamespaceQuotaPolicyStage;

inline constexpr char kControllerName[] = "namespacequotapolicy-controller";

// The package logger: the process logger named "namespacequotapolicy".
kube::log::Logger logger();

// The intent's group, version and kind.
kube::GroupVersionKind NamespaceQuotaPolicyGVK();

class ReconcileNamespaceQuotaPolicy : public kube::Reconciler {
 public:
  explicit ReconcileNamespaceQuotaPolicy(intentreconcile::Dependencies deps);

  // Applies one policy to the namespace the request names, or to all namespaces when it
  // names none, and reports the outcome in the policy's status.
  kube::Result<kube::ReconcileResult> Reconcile(const kube::Context& ctx, const kube::Request& request) override;

 private:
  // Merges one condition and the computed state into the policy's status and writes it
  // through the status subresource, unless nothing changed or the stored status already
  // describes a newer generation. policy is changed in memory. A failed write is logged and
  // returned; only the closing write's failure fails the reconcile (see Reconcile).
  kube::Status updateStatus(const kube::Context& ctx, NamespaceQuotaPolicy* policy, const std::string& conditionType,
                            const std::string& conditionStatus, const std::string& conditionReason,
                            const std::string& conditionMessage, const NamespaceQuotaPolicyStage& desiredState);

  // Makes each namespace hold the policy's quota exactly when the selector picks it. Fails
  // before touching any namespace when the quota or the selector is unusable; otherwise
  // handles every namespace and reports all of their failures together.
  kube::Status applyNamespaceQuotaPolicyToNamespaces(const kube::Context& ctx, NamespaceQuotaPolicy* policy,
                                                     std::vector<kube::Json> namespaces);

  // Creates, updates or deletes the quota of one namespace. quota is the prepared quota
  // (owner, generation annotation), a copy of its own.
  kube::Status applyResourceQuotaToNamespace(const kube::Context& ctx, const kube::Selector& selector,
                                             NamespaceQuotaPolicy* policy, const kube::Json& ns, kube::Json quota);

  // Brings a live quota of the namespace to what the policy asks: deletes it where the
  // selector no longer matches, updates its spec where it differs.
  kube::Status applyToLiveQuota(const kube::Context& ctx, NamespaceQuotaPolicy* policy, bool matches,
                                const kube::Json& live, const kube::Json& quota);

  // Sets the status to "Applying" before the first write of a reconcile.
  void announceApplying(const kube::Context& ctx, NamespaceQuotaPolicy* policy);

  // Rewrites the spec of a live quota, unless a newer policy generation wrote it.
  kube::Status updateQuota(const kube::Context& ctx, const NamespaceQuotaPolicy& policy, kube::Json live,
                           const kube::Json& quota);

  kube::Client& client() const { return preamble_.Client(); }
  kube::Scheme& scheme() const { return preamble_.Scheme(); }

  intentreconcile::Preamble preamble_;
};

// The two halves of Add: the reconciler, and the controller with its three event sources
// (policies; quotas, to the policy controlling them; namespaces, to every policy).
std::shared_ptr<ReconcileNamespaceQuotaPolicy> newReconciler(kube::Manager& mgr, detachconfig::DetachLock* lock,
                                                             std::string cluster_uid,
                                                             common::UpdateClusterMetadataFunc update_cluster_uid);
kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcileNamespaceQuotaPolicy> reconciler);

// Whether a policy update asks for a reconcile: anything but its status (and the resource
// version that comes with every write) changed. The controller's own status writes would
// otherwise bring each policy back for a reconcile of every namespace.
bool policyChangeNeedsReconcile(const kube::Json& old_policy, const kube::Json& new_policy);

// A changed quota leads to its namespace under the NamespaceQuotaPolicy controlling it
// (this exact API version and kind); any other quota leads nowhere.
std::vector<kube::Request> resourceQuotaToPolicyMapper(const kube::Json& quota);

// A changed namespace leads to that namespace under every policy, whether or not its
// selector picks it: a namespace that stops matching must lose its quota.
kube::MapFunc namespaceToQuotaPolicyMapper(kube::Client& client, kube::Scheme& scheme);

// The quotas a policy (in unstructured form) made, for decoupling: those it controls, and
// those of its quota's name that carry only the managed-object marker in a namespace it may
// write to (written before quotas had owners). Quotas of other owners are never named, so
// that decoupling never strips someone else's owner reference; a policy whose quota no
// longer decodes still names the quotas it controls.
kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Context& ctx, kube::Client& client,
                                                             const kube::Json& ownedObj);

}  // namespace rulewarden::namespacequotapolicy
