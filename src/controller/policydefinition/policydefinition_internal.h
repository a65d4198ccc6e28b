#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "apis/intents/v1alpha1/policydefinition_types.h"
#include "common/cluster_uid.h"
#include "common/decouple.h"
#include "controller/detachconfig/detach_lock.h"
#include "controller/detachconfig/detachconfig_reconciler.h"
#include "controller/intentreconcile/preamble.h"
#include "controller/policydefinition/policydefinition_controller.h"
#include "k8sdiscovery/vendor.h"
#include "kube/client/client.h"
#include "kube/client/discovery.h"
#include "kube/controller/controller.h"
#include "kube/controller/manager.h"
#include "kube/controller/source.h"
#include "kube/controller/watch_manager.h"
#include "kube/log/logger.h"

// The PolicyDefinition controller as its package and tests see it; other packages include
// policydefinition_controller.h.
//
// The controller that installs the cluster objects PolicyDefinition intents carry, normally
// Gatekeeper ConstraintTemplates, keeps them as the intent says, and watches the template
// kinds so that changes made by others bring the intent back.
namespace rulewarden::policydefinition {

using intents::v1alpha1::PolicyDefinition;

inline constexpr char kControllerName[] = "policydefinition-controller";
// NOLINTNEXTLINE(readability-identifier-naming): the name the agent's design gives it
inline constexpr std::size_t bufferSize = 1024;
inline constexpr char kTemplatesGroup[] = "templates.gatekeeper.sh";

// The package logger: the process logger named "policydefinition".
kube::log::Logger logger();

// What the reconciler is built from.
struct Dependencies {
  intentreconcile::Dependencies intent;
  // This controller's handle on the dynamic watches, bound to its event channel.
  std::shared_ptr<kube::Registrar> watcher;
  // Lists the kinds watched for any registrar.
  kube::WatchManager& watchManager;
  // The API server's version; decides whether PodSecurityPolicies are still installed.
  // Absent only in tests that need no such rule.
  std::shared_ptr<const kube::VersionInfo> serverVersion;
};

class ReconcilePolicyDefinition : public kube::Reconciler {
 public:
  explicit ReconcilePolicyDefinition(Dependencies deps);

  // Applies one intent: the shared preamble, then its object. A deleted intent prunes the
  // dynamic watches, also while a detach holds the gate.
  kube::Result<kube::ReconcileResult> Reconcile(const kube::Context& ctx, const kube::Request& request) override;

 private:
  // Installs the intent's object, owned and marked by the intent, and watches its kind
  // when it is a template kind.
  kube::Status syncPolicyDefinition(const kube::Context& ctx, const PolicyDefinition* policy);

  // Removes the dynamic watches on template kinds that no remaining intent names; returns
  // every kind still watched, of any registrar.
  kube::Result<std::vector<kube::GroupVersionKind>> removeUndesiredWatches();

  kube::Client& client() const { return preamble_.Client(); }
  kube::Scheme& scheme() const { return preamble_.Scheme(); }

  intentreconcile::Preamble preamble_;
  std::shared_ptr<kube::Registrar> watcher_;
  kube::WatchManager& watch_manager_;
  std::shared_ptr<const kube::VersionInfo> server_version_;
};

// The two halves of Add: the reconciler with its registrar, and the controller with its
// three event sources.
kube::Result<std::shared_ptr<ReconcilePolicyDefinition>> newReconciler(
    kube::Manager& mgr, kube::WatchManager& watch_manager, std::shared_ptr<kube::EventChannel> events,
    std::shared_ptr<const kube::VersionInfo> server_version, detachconfig::DetachLock* lock, std::string cluster_uid,
    common::UpdateClusterMetadataFunc update_cluster_uid);
kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcilePolicyDefinition> reconciler,
                 std::shared_ptr<kube::EventChannel> events);

// The object an intent (in unstructured form) controls, as decoupling releases it: none
// for a PodSecurityPolicy the server no longer serves.
kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Json& ownedObj,
                                                             const kube::VersionInfo* server_version);

}  // namespace rulewarden::policydefinition
