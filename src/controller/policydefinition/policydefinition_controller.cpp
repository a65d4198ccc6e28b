#include "controller/policydefinition/policydefinition_controller.h"
#include "controller/policydefinition/policydefinition_internal.h"

#include "apis/domain.h"
#include "controller/intentreconcile/watch_pruning.h"
#include "controller/policydefinition/definition.h"
#include "kube/controller/handler.h"
#include "kube/log/global.h"

namespace rulewarden::policydefinition {

namespace v1alpha1 = intents::v1alpha1;

namespace {

constexpr char kOwnedKind[] = "PolicyDefinition";
constexpr char kManagedKind[] = "ConstraintTemplate";

kube::GroupVersionKind policyDefinitionKind() { return {std::string(apis::kIntentsGroup), "v1alpha1", kOwnedKind}; }

// ClusterRoles and the objects of the dynamic watches lead to their controlling
// PolicyDefinition, which is cluster-scoped.
std::shared_ptr<kube::EventHandler> toControllingIntent() {
  return kube::EnqueueRequestForOwner(std::string(apis::kIntentsGroup), kOwnedKind, false, true);
}

// The returned function shares ownership of the version, so it stays valid for as long as the
// preamble keeps the function. A null version is passed on to convert, which then leaves no kind
// out.
common::convertFunc convertOn(std::shared_ptr<const kube::VersionInfo> server_version) {
  return [server_version](const kube::Context&, kube::Scheme&, kube::Client&, const kube::log::Logger&,
                          const kube::Json& ownedObj) { return convert(ownedObj, server_version.get()); };
}

}  // namespace

kube::log::Logger logger() { return kube::log::Global().WithName("policydefinition"); }

ReconcilePolicyDefinition::ReconcilePolicyDefinition(Dependencies deps)
    : preamble_({kControllerName, kOwnedKind, kManagedKind, convertOn(deps.serverVersion)}, std::move(deps.intent),
                logger()),
      watcher_(std::move(deps.watcher)),
      watch_manager_(deps.watchManager),
      server_version_(std::move(deps.serverVersion)) {}

kube::Status Add(kube::Manager& mgr, kube::WatchManager& watch_manager, const k8sdiscovery::Vendor* vendor,
                 detachconfig::DetachLock* lock, std::string cluster_uid,
                 common::UpdateClusterMetadataFunc update_cluster_uid) {
  auto events = std::make_shared<kube::EventChannel>(bufferSize);
  std::shared_ptr<const kube::VersionInfo> server_version;
  // The version is copied out of the vendor record, so the reconciler does not depend on that
  // record's lifetime. Without one the pointer stays null and PodSecurityPolicies are still
  // installed.
  if (const kube::VersionInfo* version = k8sdiscovery::GetServerVersion(vendor)) {
    server_version = std::make_shared<const kube::VersionInfo>(*version);
  }
  // The channel is copied here and moved only in the next call, because the registrar and the
  // controller's source must hold the same one.
  auto reconciler = KUBE_TRY(newReconciler(mgr, watch_manager, events, std::move(server_version), lock,
                                           std::move(cluster_uid), std::move(update_cluster_uid)));
  return add(mgr, std::move(reconciler), std::move(events));
}

kube::Result<std::shared_ptr<ReconcilePolicyDefinition>> newReconciler(
    kube::Manager& mgr, kube::WatchManager& watch_manager, std::shared_ptr<kube::EventChannel> events,
    std::shared_ptr<const kube::VersionInfo> server_version, detachconfig::DetachLock* lock, std::string cluster_uid,
    common::UpdateClusterMetadataFunc update_cluster_uid) {
  auto registrar = KUBE_TRY(watch_manager.NewRegistrar(kControllerName, std::move(events)));
  return std::make_shared<ReconcilePolicyDefinition>(Dependencies{
      .intent = intentreconcile::DependenciesFrom(mgr, lock, std::move(cluster_uid), std::move(update_cluster_uid)),
      .watcher = std::move(registrar),
      .watchManager = watch_manager,
      .serverVersion = std::move(server_version)});
}

kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcilePolicyDefinition> reconciler,
                 std::shared_ptr<kube::EventChannel> events) {
  auto controller = KUBE_TRY(mgr.NewController(kControllerName, std::move(reconciler), {}, true));
  // Intents queue under their own name, while the two sources after this one queue the owner of
  // the object that changed. The first source that fails ends the registration with its error.
  KUBE_TRY_VOID(controller->Watch(
      std::make_unique<kube::KindSource>(mgr.GetCache(), policyDefinitionKind(), kube::EnqueueRequestForObject())));
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::ChannelSource>(std::move(events), toControllingIntent())));
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::KindSource>(
      mgr.GetCache(), kube::GroupVersionKind{"rbac.authorization.k8s.io", "v1", "ClusterRole"},
      toControllingIntent())));
  return {};
}

kube::Result<kube::ReconcileResult> ReconcilePolicyDefinition::Reconcile(const kube::Context& ctx,
                                                                         const kube::Request& request) {
  // The deadline covers the preamble and the sync together, and the scoped cancel releases it on
  // each return path, including the early returns inside KUBE_TRY.
  auto [reconcile_ctx, cancel] = kube::WithTimeout(ctx, intentreconcile::kReconcileTimeout);
  const kube::ScopedCancel release_deadline(cancel);
  auto admitted = KUBE_TRY(
      preamble_.Admit<PolicyDefinition>(ctx, reconcile_ctx, request, [this] { return removeUndesiredWatches(); }));
  // Nothing admitted means there is no object to apply, so the request ends as a success without
  // calling the sync.
  if (!admitted) return kube::ReconcileResult{};
  KUBE_TRY_VOID(syncPolicyDefinition(reconcile_ctx, &admitted->intent));
  return kube::ReconcileResult{};
}

kube::Result<std::vector<kube::GroupVersionKind>> ReconcilePolicyDefinition::removeUndesiredWatches() {
  const auto log = logger();
  const auto wanted = KUBE_TRY(intentreconcile::WantedKinds<v1alpha1::PolicyDefinitionList>(
      client(), scheme(), [](const PolicyDefinition& policy) { return policy.Spec.Object; }, decodeDefinition, log,
      "failed to unmarshal desiredPolicyDefintion into unstructured", "policydefinition"));
  return intentreconcile::RemoveWatchesOutside(
      watch_manager_, *watcher_, [](const kube::GroupVersionKind& gvk) { return gvk.group == kTemplatesGroup; }, wanted,
      log);
}

kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach) {
  if (detach.Client == nullptr || detach.Scheme == nullptr)
    return kube::Fail("detach reconciler without client or scheme");
  const kube::VersionInfo* version = detach.ServerVersion;
  auto bound = [version](const kube::Context&, kube::Scheme&, kube::Client&, const kube::log::Logger&,
                         const kube::Json& ownedObj) { return convert(ownedObj, version); };
  return common::DecoupleTemplate(ctx, *detach.Scheme, *detach.Client, detach.Log, bound,
                                  v1alpha1::PolicyDefinitionList{}, kOwnedKind, kManagedKind);
}

kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Json& ownedObj,
                                                             const kube::VersionInfo* server_version) {
  auto policy = KUBE_TRY_WRAP(kube::Decode<PolicyDefinition>(ownedObj.is_null() ? kube::Json::object() : ownedObj),
                              "convert from Unstructured to PolicyDefinition: " + kube::GetName(ownedObj));
  kube::Json target = KUBE_TRY(decodeDefinition(policy.Spec.Object));
  std::vector<common::NamespacedNameObj> pairs;
  if (skippedOnServer(target, server_version)) return pairs;
  kube::Json empty = kube::Json::object();
  kube::SetGVK(empty, kube::GetGVK(target));
  pairs.push_back({{kube::GetNamespace(target), kube::GetName(target)}, std::move(empty)});
  return pairs;
}

}  // namespace rulewarden::policydefinition
