/*
 * Wires the OpaPolicy reconciler to its event sources and runs its passes. Add creates one event
 * channel and gives it to both halves: newReconciler binds the registrar of the dynamic watches to
 * it, and add makes it a source of the controller. Reconcile first lets the preamble admit the
 * request, then applies the constraint and mirrors its violations, in that order. The preamble and
 * Decouple are both given convert, so they agree on which object an intent controls.
 */
#include "controller/opapolicy/opapolicy_controller.h"
#include "controller/opapolicy/opapolicy_internal.h"

#include "apis/domain.h"
#include "controller/intentreconcile/watch_pruning.h"
#include "controller/opapolicy/constraint.h"
#include "controller/opapolicy/violation.h"
#include "kube/controller/handler.h"
#include "kube/log/global.h"
#include "requestid/requestid.h"

namespace rulewarden::opapolicy {

namespace v1alpha1 = intents::v1alpha1;

namespace {

constexpr char kOwnedKind[] = "OpaPolicy";
constexpr char kManagedKind[] = "constraints.gatekeeper.sh";

kube::GroupVersionKind opaPolicyKind() { return {std::string(apis::kIntentsGroup), "v1alpha1", kOwnedKind}; }

// ClusterRoleBindings and the objects of the dynamic watches lead to their controlling
// OpaPolicy, which is cluster-scoped.
std::shared_ptr<kube::EventHandler> toControllingIntent() {
  return kube::EnqueueRequestForOwner(std::string(apis::kIntentsGroup), kOwnedKind, false, true);
}

}  // namespace

kube::log::Logger logger() { return kube::log::Global().WithName("opapolicy"); }

ReconcileOpaPolicy::ReconcileOpaPolicy(Dependencies deps)
    : preamble_({kControllerName, kOwnedKind, kManagedKind, common::IntentOnly(convert)}, std::move(deps.intent),
                logger()),
      watcher_(std::move(deps.watcher)),
      watch_manager_(deps.watchManager),
      violations_of_(std::move(deps.violationsOf)) {}

kube::Status Add(kube::Manager& mgr, kube::WatchManager& watch_manager, detachconfig::DetachLock* lock,
                 std::string cluster_uid, common::UpdateClusterMetadataFunc update_cluster_uid) {
  // Both calls below must get this same channel, or events from the dynamic watches would not
  // reach the controller. It is therefore copied into newReconciler and moved only at its last
  // use.
  auto events = std::make_shared<kube::EventChannel>(bufferSize);
  auto reconciler =
      KUBE_TRY(newReconciler(mgr, watch_manager, events, lock, std::move(cluster_uid), std::move(update_cluster_uid)));
  return add(mgr, std::move(reconciler), std::move(events));
}

// The reconciler keeps watch_manager by reference, and the violation lookup keeps a reference to
// the manager's client, so both must outlive it.
kube::Result<std::shared_ptr<ReconcileOpaPolicy>> newReconciler(kube::Manager& mgr, kube::WatchManager& watch_manager,
                                                                std::shared_ptr<kube::EventChannel> events,
                                                                detachconfig::DetachLock* lock, std::string cluster_uid,
                                                                common::UpdateClusterMetadataFunc update_cluster_uid) {
  auto registrar = KUBE_TRY(watch_manager.NewRegistrar(kControllerName, std::move(events)));
  auto violations = KUBE_TRY(indexViolationsByPolicy(mgr));
  return std::make_shared<ReconcileOpaPolicy>(Dependencies{
      .intent = intentreconcile::DependenciesFrom(mgr, lock, std::move(cluster_uid), std::move(update_cluster_uid)),
      .watcher = std::move(registrar),
      .watchManager = watch_manager,
      .violationsOf = std::move(violations)});
}

kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcileOpaPolicy> reconciler,
                 std::shared_ptr<kube::EventChannel> events) {
  auto controller = KUBE_TRY(mgr.NewController(kControllerName, std::move(reconciler), {}, true));
  // An OpaPolicy event enqueues the policy's own key, while the two sources after it enqueue the
  // owner of the object that changed.
  KUBE_TRY_VOID(controller->Watch(
      std::make_unique<kube::KindSource>(mgr.GetCache(), opaPolicyKind(), kube::EnqueueRequestForObject())));
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::KindSource>(
      mgr.GetCache(), kube::GroupVersionKind{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"},
      toControllingIntent())));
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::ChannelSource>(std::move(events), toControllingIntent())));
  return {};
}

kube::Result<kube::ReconcileResult> ReconcileOpaPolicy::Reconcile(const kube::Context& ctx,
                                                                  const kube::Request& request) {
  auto [reconcile_ctx, cancel] = kube::WithTimeout(ctx, intentreconcile::kReconcileTimeout);
  // Cancels the timeout on every way out, including the early returns hidden in KUBE_TRY.
  const kube::ScopedCancel release_deadline(cancel);
  auto admitted =
      KUBE_TRY(preamble_.Admit<OpaPolicy>(ctx, reconcile_ctx, request, [this] { return removeUndesiredWatches(); }));
  // An empty admission is no error: the pass ends as a success and neither sync step runs.
  if (!admitted) return kube::ReconcileResult{};
  OpaPolicy& instance = admitted->intent;

  const kube::Context work_ctx = requestid::Add(reconcile_ctx, requestid::Of(instance.metadata));
  // A failure here ends the pass before any violation is mirrored. The next step reads the live
  // constraint and succeeds without doing anything if it is not found.
  KUBE_TRY_VOID(syncConstraints(work_ctx, &instance));
  KUBE_TRY_VOID(syncOpaViolations(work_ctx, &instance));
  return kube::ReconcileResult{};
}

kube::Result<std::vector<kube::GroupVersionKind>> ReconcileOpaPolicy::removeUndesiredWatches() {
  const auto log = logger();
  // The wanted kinds are settled before anything is removed, so a failure here returns with the
  // watches untouched.
  const auto wanted = KUBE_TRY(intentreconcile::WantedKinds<v1alpha1::OpaPolicyList>(
      client(), scheme(), [](const OpaPolicy& policy) { return policy.Spec.Policy; }, decodePolicy, log,
      "failed to unmarshal desiredConstraint into unstructured", "opapolicy"));
  // The watch manager lists kinds watched for any registrar, so the group test limits the pruning
  // to the groups this controller deals with.
  return intentreconcile::RemoveWatchesOutside(
      watch_manager_, *watcher_, [](const kube::GroupVersionKind& gvk) { return isWatchedGroup(gvk.group); }, wanted,
      log);
}

kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach) {
  // Both pointers are dereferenced below, so a missing one is reported as an error first.
  if (detach.Client == nullptr || detach.Scheme == nullptr)
    return kube::Fail("detach reconciler without client or scheme");
  return common::DecoupleTemplate(ctx, *detach.Scheme, *detach.Client, detach.Log, common::IntentOnly(convert),
                                  v1alpha1::OpaPolicyList{}, kOwnedKind, kManagedKind);
}

// Yields exactly one pair or an error. A policy that decodes to a K8sRequiredLabels named
// need-owner gives that name with its namespace as the key, and an object holding just the group,
// version and kind.
kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Json& ownedObj) {
  auto policy = KUBE_TRY_WRAP(kube::Decode<OpaPolicy>(ownedObj),
                              "convert from Unstructured to OpaPolicy: " + kube::GetName(ownedObj));
  kube::Json target = KUBE_TRY(decodePolicy(policy.Spec.Policy));
  kube::Json empty = kube::Json::object();
  kube::SetGVK(empty, kube::GetGVK(target));
  std::vector<common::NamespacedNameObj> pairs;
  pairs.push_back({{kube::GetNamespace(target), kube::GetName(target)}, std::move(empty)});
  return pairs;
}

}  // namespace rulewarden::opapolicy
