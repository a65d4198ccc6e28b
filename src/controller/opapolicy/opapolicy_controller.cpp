#include "controller/opapolicy/opapolicy_controller.h"

#include <chrono>
#include <set>

#include "apis/domain.h"
#include "common/cluster_uid_refresh.h"
#include "controller/opapolicy/constraint.h"
#include "controller/util/conditions.h"
#include "kube/client/typed_client.h"
#include "kube/controller/handler.h"
#include "kube/core/retry.h"
#include "kube/log/global.h"
#include "requestid/requestid.h"

namespace rulewarden::opapolicy {

namespace v1alpha1 = intents::v1alpha1;

namespace {

constexpr auto kReconcileTimeout = std::chrono::seconds(60);
constexpr char kOwnedKind[] = "OpaPolicy";
constexpr char kManagedKind[] = "constraints.gatekeeper.sh";

kube::GroupVersionKind opaPolicyKind() { return {std::string(apis::kIntentsGroup), "v1alpha1", "OpaPolicy"}; }

std::string requestIDOf(const OpaPolicy& policy) {
  auto it = policy.metadata.annotations.find(apis::APIDomainKey("request-id"));
  return it == policy.metadata.annotations.end() ? std::string() : it->second;
}

// Cancels the reconcile context on every way out.
struct CancelOnExit {
  kube::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

kube::log::Logger logger() { return kube::log::Global().WithName("opapolicy"); }

kube::Status Add(kube::Manager& mgr, kube::WatchManager& watch_manager, const k8sdiscovery::Vendor* vendor,
                 detachconfig::DetachLock* lock, std::string cluster_uid,
                 common::UpdateClusterMetadataFunc update_cluster_uid) {
  auto events = std::make_shared<kube::EventChannel>(bufferSize);
  auto reconciler = KUBE_TRY(newReconciler(mgr, vendor, watch_manager, events, lock, std::move(cluster_uid),
                                           std::move(update_cluster_uid)));
  return add(mgr, std::move(reconciler), std::move(events));
}

kube::Result<std::shared_ptr<ReconcileOpaPolicy>> newReconciler(
    kube::Manager& mgr, const k8sdiscovery::Vendor* vendor, kube::WatchManager& watch_manager,
    std::shared_ptr<kube::EventChannel> events, detachconfig::DetachLock* lock, std::string cluster_uid,
    common::UpdateClusterMetadataFunc update_cluster_uid) {
  auto registrar = KUBE_TRY(watch_manager.NewRegistrar(kControllerName, std::move(events)));
  return std::make_shared<ReconcileOpaPolicy>(mgr.GetClient(), k8sdiscovery::GetCloudProvider(vendor),
                                              mgr.GetScheme(), std::move(registrar), watch_manager, lock,
                                              std::move(cluster_uid), std::move(update_cluster_uid));
}

kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcileOpaPolicy> reconciler,
                 std::shared_ptr<kube::EventChannel> events) {
  auto controller = KUBE_TRY(mgr.NewController(kControllerName, std::move(reconciler), {}, true));
  KUBE_TRY_VOID(controller->Watch(
      std::make_unique<kube::KindSource>(mgr.GetCache(), opaPolicyKind(), kube::EnqueueRequestForObject())));
  // ClusterRoleBindings and the objects of the dynamic watches lead to their controlling
  // OpaPolicy, which is cluster-scoped.
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::KindSource>(
      mgr.GetCache(), kube::GroupVersionKind{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding"},
      kube::EnqueueRequestForOwner(std::string(apis::kIntentsGroup), kOwnedKind, false, true))));
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::ChannelSource>(
      std::move(events), kube::EnqueueRequestForOwner(std::string(apis::kIntentsGroup), kOwnedKind, false, true))));
  return {};
}

kube::Result<kube::ReconcileResult> ReconcileOpaPolicy::Reconcile(const kube::Context& ctx,
                                                                  const kube::Request& request) {
  auto [reconcile_ctx, cancel] = kube::WithTimeout(ctx, kReconcileTimeout);
  CancelOnExit cancel_on_exit{cancel};
  const auto log = logger();

  KUBE_TRY_VOID(common::RefreshClusterUID(ctx, Client, log, UpdateClusterUIDFunc, clusterUID));

  kube::TypedClient typed(Client, scheme);
  OpaPolicy instance;
  if (auto got = typed.Get(reconcile_ctx, {request.namespace_, request.name}, instance); !got) {
    if (!kube::IsNotFound(got.error())) return kube::Fail(std::move(got).error());
    auto watched = KUBE_TRY(removeUndesiredWatches());
    std::vector<std::string> names;
    for (const auto& gvk : watched) names.push_back(gvk.String());
    log.Info("dynamically watching on", "gvks", names);
    return kube::ReconcileResult{};
  }

  // The gate check and the counting-in happen in one step, so the detach side never sees
  // the gate set and the counter at zero while this reconcile goes on to work.
  auto section = detachconfig::GatedSection::Enter(detachLock);
  if (!section) {
    log.V(1).Info("cluster is being detached, so the controller is blocked", "controller", kControllerName);
    return kube::ReconcileResult{};
  }

  OpaPolicy fresh;
  auto decoupled = common::DecoupleIfOldResource(ctx, scheme, Client, log, request, fresh, clusterUID, convert,
                                                 kOwnedKind, kManagedKind);
  if (!decoupled) return kube::Fail(std::move(decoupled).error());
  if (*decoupled) return kube::ReconcileResult{};

  const kube::Context work_ctx = requestid::Add(reconcile_ctx, requestIDOf(instance));
  KUBE_TRY_VOID(syncConstraints(work_ctx, &instance));
  KUBE_TRY_VOID(syncOpaViolations(work_ctx, &instance));
  return kube::ReconcileResult{};
}

kube::Result<std::vector<kube::GroupVersionKind>> ReconcileOpaPolicy::removeUndesiredWatches() {
  const auto log = logger();
  kube::TypedClient typed(Client, scheme);
  v1alpha1::OpaPolicyList list;
  KUBE_TRY_VOID(typed.List(kube::Context::Background(), list));
  std::set<kube::GroupVersionKind> wanted;
  for (const OpaPolicy& policy : list.items) {
    auto decoded = decodePolicy(policy.Spec.Policy);
    if (!decoded) {
      log.Error(decoded.error(), "failed to unmarshal desiredConstraint into unstructured", "opapolicy",
                kube::Json(policy));
      continue;
    }
    wanted.insert(kube::GetGVK(*decoded));
  }
  for (const kube::GroupVersionKind& gvk : watchManager.GetManagedGVK()) {
    if (wanted.contains(gvk) || !isWatchedGroup(gvk.group)) continue;
    log.Info("removing watch on", "gvk", gvk.String());
    KUBE_TRY_VOID(watcher->RemoveWatch(kube::Context::Background(), gvk));
  }
  return watchManager.GetManagedGVK();
}

kube::Status ReconcileOpaPolicy::updateStatus(const kube::Context& ctx, OpaPolicy* policy,
                                              const ConditionType& conditionType,
                                              const ConditionStatus& conditionStatus,
                                              const std::string& conditionReason,
                                              const std::string& conditionMessage,
                                              const OpaPolicyState& desiredPhase) {
  if (policy == nullptr) return {};
  v1alpha1::Condition desired;
  desired.Type = conditionType;
  desired.Status = conditionStatus;
  desired.Reason = conditionReason;
  desired.Message = conditionMessage;
  auto merged = util::DesiredUpdatedConditions(policy->Status.Conditions, desired);
  if (policy->Status.ComputedState == desiredPhase && !merged.Changed) return {};

  policy->Status.Conditions = std::move(merged.Conditions);
  policy->Status.ComputedState = desiredPhase;
  const kube::ObjectKey key{policy->metadata.namespace_, policy->metadata.name};
  const std::int64_t generation = policy->metadata.generation;
  OpaPolicy latest = *policy;
  const std::string requestID = requestIDOf(*policy);
  const auto log = logger();
  kube::TypedClient typed(Client, scheme);

  auto status = kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    if (latest.Status.ObservedGeneration > generation) {
      log.Info("skip update status because opa policy has outdated generation", "policy", kube::Json(latest),
               "requestID", requestID);
      return {};
    }
    policy->Status.ObservedGeneration = generation;
    latest.Status = policy->Status;
    auto written = typed.UpdateStatus(ctx, latest);
    if (written) return {};
    OpaPolicy reread;
    if (auto got = typed.Get(ctx, key, reread); !got) {
      log.Error(got.error(), "failed to update status of opa policy", "name", policy->metadata.name, "requestID",
                requestID);
      return kube::Fail(std::move(got).error());
    }
    latest = std::move(reread);
    return written;
  });
  if (!status) {
    log.Error(status.error(), "failed to update status of opa policy", "name", policy->metadata.name, "requestID",
              requestID);
    return status;
  }
  return {};
}

kube::Status ReconcileOpaPolicy::syncOpaViolations(const kube::Context& /*ctx*/, OpaPolicy* /*policy*/) {
  // Violation mirroring is not built yet: the reconcile ends here successfully, and the
  // audit results in constraint status are not copied anywhere.
  return {};
}

kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach) {
  if (detach.Client == nullptr || detach.Scheme == nullptr) return kube::Fail("detach reconciler without client or scheme");
  return common::DecoupleTemplate(ctx, *detach.Scheme, *detach.Client, detach.Log, convert, v1alpha1::OpaPolicyList{},
                                  kOwnedKind, kManagedKind);
}

kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Context& /*ctx*/, kube::Scheme& /*scheme*/,
                                                             kube::Client& /*client*/,
                                                             const kube::log::Logger& /*log*/,
                                                             const kube::Json& ownedObj) {
  auto policy = kube::Decode<OpaPolicy>(ownedObj);
  if (!policy) {
    return kube::Fail(kube::Wrap(std::move(policy).error(),
                                 "convert from Unstructured to OpaPolicy: " + kube::GetName(ownedObj)));
  }
  kube::Json target = KUBE_TRY(decodePolicy(policy->Spec.Policy));
  kube::Json empty = kube::Json::object();
  kube::SetGVK(empty, kube::GetGVK(target));
  std::vector<common::NamespacedNameObj> pairs;
  pairs.push_back({{kube::GetNamespace(target), kube::GetName(target)}, std::move(empty)});
  return pairs;
}

}  // namespace rulewarden::opapolicy
