/*
 * Watches policies, the quotas they control and namespaces, and reconciles each resulting request
 * into applied quotas and a policy status. A request pairs a policy name with a namespace: an
 * empty namespace asks for all of them, a filled one for that namespace alone unless the policy is
 * in error. Reconcile takes the shared steps first, reads the policy, gathers the namespaces and
 * closes with a complete or error status. The same conversion from policy to quotas serves both
 * the old-resource check in a reconcile and the decoupling of all policies on detach, so both
 * release the same objects.
 */
#include "controller/namespacequotapolicy/namespacequotapolicy_controller.h"
#include "controller/namespacequotapolicy/namespacequotapolicy_internal.h"

#include <set>

#include "apis/domain.h"
#include "controller/namespacequotapolicy/quota.h"
#include "kube/cache/informer_lease.h"
#include "kube/client/controller_reference.h"
#include "kube/client/typed_client.h"
#include "kube/controller/source.h"
#include "kube/log/global.h"

namespace rulewarden::namespacequotapolicy {

namespace v1alpha1 = intents::v1alpha1;

namespace {

constexpr char kOwnedKind[] = "NamespaceQuotaPolicy";
constexpr char kManagedKind[] = "ResourceQuota";
constexpr char kReady[] = "Ready";
constexpr char kFailedReason[] = "FailedApplyingNamespaceQuotaPolicy";

const kube::GroupVersionKind kNamespaceKind{"", "v1", "Namespace"};
const kube::GroupVersionKind kNamespaceListKind{"", "v1", "NamespaceList"};
const kube::GroupVersionKind kResourceQuotaKind{"", "v1", "ResourceQuota"};
const kube::GroupVersionKind kResourceQuotaListKind{"", "v1", "ResourceQuotaList"};

// Fits convert to the signature the shared decoupling code expects; the scheme and the logger are
// not needed and are dropped.
common::convertFunc boundConvert() {
  return [](const kube::Context& ctx, kube::Scheme&, kube::Client& client, const kube::log::Logger&,
            const kube::Json& ownedObj) { return convert(ctx, client, ownedObj); };
}

// Which view is listed depends on the client passed in: Reconcile gives its ordinary client,
// convert the direct API reader. A list without an items array yields no namespaces rather than an
// error.
kube::Result<std::vector<kube::Json>> listNamespaces(const kube::Context& ctx, kube::Client& client) {
  kube::Json list = kube::Json::object();
  kube::SetGVK(list, kNamespaceListKind);
  KUBE_TRY_VOID(client.List(ctx, list));
  std::vector<kube::Json> items;
  if (auto it = list.find("items"); it != list.end() && it->is_array()) {
    items.reserve(it->size());
    for (kube::Json& item : *it) items.push_back(std::move(item));
  }
  return items;
}

// Requests for the policy itself, save for an update of its status alone.
class PolicyHandler : public kube::EventHandler {
 public:
  void Create(const kube::ObjectPtr& object, kube::RequestSink& queue) override { inner_->Create(object, queue); }
  // Filtering needs both versions; when either is missing the event goes through, since an extra
  // reconcile costs less than a lost change.
  void Update(const kube::ObjectPtr& old_object, const kube::ObjectPtr& new_object, kube::RequestSink& queue) override {
    if (old_object && new_object && !policyChangeNeedsReconcile(*old_object, *new_object)) return;
    inner_->Update(old_object, new_object, queue);
  }
  void Delete(const kube::ObjectPtr& object, kube::RequestSink& queue) override { inner_->Delete(object, queue); }
  void Generic(const kube::ObjectPtr& object, kube::RequestSink& queue) override { inner_->Generic(object, queue); }

 private:
  std::shared_ptr<kube::EventHandler> inner_ = kube::EnqueueRequestForObject();
};

// The policy as far as a reconcile is concerned.
kube::Json withoutStatus(kube::Json policy) {
  if (!policy.is_object()) return policy;
  policy.erase("status");
  if (auto meta = policy.find("metadata"); meta != policy.end() && meta->is_object()) {
    // The server changes the resource version on every write and tracks writers in managedFields,
    // so with either left in, a status write would look like a change and the controller would
    // wake itself. The deletion timestamp, labels and generation stay in the comparison.
    meta->erase("resourceVersion");
    meta->erase("managedFields");
  }
  return policy;
}

}  // namespace

// After the closing status write, only the status, resource version and managed fields differ, so
// both sides compare equal and no reconcile follows. An edited selector still differs and does
// trigger one.
bool policyChangeNeedsReconcile(const kube::Json& old_policy, const kube::Json& new_policy) {
  return withoutStatus(old_policy) != withoutStatus(new_policy);
}

kube::log::Logger logger() { return kube::log::Global().WithName("namespacequotapolicy"); }

// Used both to watch policies and to recognise them in owner references, so the two cannot drift
// apart.
kube::GroupVersionKind NamespaceQuotaPolicyGVK() { return {std::string(apis::kIntentsGroup), "v1alpha1", kOwnedKind}; }

ReconcileNamespaceQuotaPolicy::ReconcileNamespaceQuotaPolicy(intentreconcile::Dependencies deps)
    : preamble_({kControllerName, kOwnedKind, kManagedKind, boundConvert()}, std::move(deps), logger()) {}

kube::Status Add(kube::Manager& mgr, detachconfig::DetachLock* lock, std::string cluster_uid,
                 common::UpdateClusterMetadataFunc update_cluster_uid) {
  return add(mgr, newReconciler(mgr, lock, std::move(cluster_uid), std::move(update_cluster_uid)));
}

std::shared_ptr<ReconcileNamespaceQuotaPolicy> newReconciler(kube::Manager& mgr, detachconfig::DetachLock* lock,
                                                             std::string cluster_uid,
                                                             common::UpdateClusterMetadataFunc update_cluster_uid) {
  return std::make_shared<ReconcileNamespaceQuotaPolicy>(
      intentreconcile::DependenciesFrom(mgr, lock, std::move(cluster_uid), std::move(update_cluster_uid)));
}

// Registers the three event sources on one controller, which share its queue. The first failure is
// returned and the remaining watches are not added.
kube::Status add(kube::Manager& mgr, std::shared_ptr<ReconcileNamespaceQuotaPolicy> reconciler) {
  auto controller = KUBE_TRY(mgr.NewController(kControllerName, std::move(reconciler), {}, true));
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::KindSource>(mgr.GetCache(), NamespaceQuotaPolicyGVK(),
                                                                     std::make_shared<PolicyHandler>())));
  // A quota edited or deleted by hand comes back through this watch, as its owner reference names
  // the policy to run again.
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::KindSource>(
      mgr.GetCache(), kResourceQuotaKind, kube::EnqueueRequestsFromMapFunc(resourceQuotaToPolicyMapper))));
  // Covers new namespaces and label changes that move a namespace into or out of a policy's
  // selector.
  KUBE_TRY_VOID(controller->Watch(std::make_unique<kube::KindSource>(
      mgr.GetCache(), kNamespaceKind,
      kube::EnqueueRequestsFromMapFunc(namespaceToQuotaPolicyMapper(mgr.GetClient(), mgr.GetScheme())))));
  return {};
}

// A quota controlled by policy "limits" in namespace "team-a" gives the request team-a/limits, so
// only that namespace is normally looked at. Quotas without a controller, or controlled by another
// kind, give no request.
std::vector<kube::Request> resourceQuotaToPolicyMapper(const kube::Json& quota) {
  const kube::Json* controller = kube::ControllerOf(quota);
  if (controller == nullptr) return {};
  // The whole group and version must match, not just the kind, so a kind of the same name in
  // another API group is not mistaken for a policy.
  if (kube::NestedStringOr(*controller, {"apiVersion"}) != NamespaceQuotaPolicyGVK().APIVersion() ||
      kube::NestedStringOr(*controller, {"kind"}) != kOwnedKind) {
    return {};
  }
  return {kube::Request{kube::GetNamespace(quota), kube::NestedStringOr(*controller, {"name"})}};
}

// The returned function holds references, so the client and the scheme must outlive the watch that
// uses it.
kube::MapFunc namespaceToQuotaPolicyMapper(kube::Client& client, kube::Scheme& scheme) {
  return [&client, &scheme](const kube::Json& ns) -> std::vector<kube::Request> {
    const std::string name = kube::GetName(ns);
    v1alpha1::NamespaceQuotaPolicyList policies;
    if (auto listed = kube::TypedClient(client, scheme).List(kube::Context::Background(), policies); !listed) {
      // An event that races the shutdown finds the cache stopped: nothing is lost, the
      // process is ending.
      if (kube::IsCacheStopped(listed.error())) return {};
      // A mapper has no way to return an error, so the failure is logged and this event produces
      // no requests.
      logger().Error(listed.error(), "failed listing NamespaceQuotaPolicies", "mapper", "namespaceToQuotaPolicyMapper",
                     "namespace", name);
      return {};
    }
    std::vector<kube::Request> requests;
    requests.reserve(policies.items.size());
    // Every policy is asked, whether or not it selects the namespace: one that stopped matching
    // may have a quota to remove. With three policies, one namespace event makes three requests.
    for (const NamespaceQuotaPolicy& policy : policies.items) requests.push_back({name, policy.metadata.name});
    return requests;
  };
}

// The order matters: the cluster UID is refreshed before the check that compares it, the gate is
// passed before anything is released or written, and the policy is read after that check, which
// may have deleted it.
kube::Result<kube::ReconcileResult> ReconcileNamespaceQuotaPolicy::Reconcile(const kube::Context& ctx,
                                                                             const kube::Request& request) {
  auto [reconcile_ctx, cancel] = kube::WithTimeout(ctx, intentreconcile::kReconcileTimeout);
  // Cancels the deadline's context on every return path, not only when the time runs out.
  const kube::ScopedCancel release_deadline(cancel);
  logger().Info("Reconcile called", "request", kube::Json{{"name", request.name}, {"namespace", request.namespace_}});
  KUBE_TRY_VOID(preamble_.RefreshClusterUID(ctx));
  // Must stay in scope until the method returns: it is what counts this reconcile as running while
  // a detach waits.
  auto section = preamble_.EnterGate();
  // A closed gate is a success, so the request is not retried as a failure.
  if (!section) return kube::ReconcileResult{};
  // The policy is cluster-scoped: the request's namespace part names a namespace to
  // handle, never where the policy lives.
  const kube::NamespacedName policy_key{"", request.name};
  if (KUBE_TRY(preamble_.DecoupleIfOldResource<NamespaceQuotaPolicy>(ctx, policy_key))) {
    return kube::ReconcileResult{};
  }

  kube::TypedClient typed(client(), scheme());
  NamespaceQuotaPolicy instance;
  if (auto got = typed.Get(reconcile_ctx, policy_key, instance); !got) {
    // A missing policy needs no work here: quotas that carry its owner reference are left to the
    // garbage collector.
    if (kube::IsNotFound(got.error())) return kube::ReconcileResult{};
    return kube::Fail(std::move(got).error());
  }
  // Writing now could put an owner reference back on a quota that is just being released, and the
  // quota would then be deleted along with the policy.
  if (preamble_.BeingDeleted(instance.metadata)) return kube::ReconcileResult{};

  std::vector<kube::Json> namespaces;
  // A policy in error failed somewhere else too, as far as this request knows: success in
  // one namespace must not report the policy complete, so every namespace is looked at.
  const bool one_namespace =
      !request.namespace_.empty() && instance.Status.ComputedState != v1alpha1::kNamespaceQuotaPolicyStageError;
  if (one_namespace) {
    kube::Json ns = kube::Json::object();
    kube::SetGVK(ns, kNamespaceKind);
    if (auto got = client().Get(reconcile_ctx, {"", request.namespace_}, ns); !got) {
      // The namespace was deleted after the event, and its quotas go with it. The policy's status
      // is left alone, since nothing about the policy failed.
      if (kube::IsNotFound(got.error())) return kube::ReconcileResult{};
      (void)updateStatus(reconcile_ctx, &instance, kReady, "False", kFailedReason, got.error().Message(),
                         v1alpha1::kNamespaceQuotaPolicyStageError);
      // The error state just set also widens the retry: once the policy reads as failed, the next
      // reconcile goes through all namespaces instead of this one.
      return kube::Fail(kube::Wrap(std::move(got).error(), "failed to get namespace"));
    }
    namespaces.push_back(std::move(ns));
  } else {
    auto listed = listNamespaces(reconcile_ctx, client());
    if (!listed) {
      (void)updateStatus(reconcile_ctx, &instance, kReady, "False", kFailedReason, listed.error().Message(),
                         v1alpha1::kNamespaceQuotaPolicyStageError);
      return kube::Fail(kube::Wrap(std::move(listed).error(), "failed to list namespaces"));
    }
    namespaces = std::move(listed).value();
  }

  // The error returned here joins the failures of all namespaces, so the status message names each
  // one that failed.
  if (auto applied = applyNamespaceQuotaPolicyToNamespaces(reconcile_ctx, &instance, std::move(namespaces)); !applied) {
    (void)updateStatus(reconcile_ctx, &instance, kReady, "False", kFailedReason, "Error: " + applied.error().Message(),
                       v1alpha1::kNamespaceQuotaPolicyStageError);
    return kube::Fail(std::move(applied).error());
  }
  // The closing status is the only word that the quotas are in place: when it cannot be
  // written the reconcile fails and is retried, instead of leaving "Applying" behind with no
  // event to correct it. The failures above return their own error already.
  KUBE_TRY_VOID(updateStatus(reconcile_ctx, &instance, kReady, "True", "NamespaceQuotaPolicyApplied",
                             "Required ResourceQuotas were created", v1alpha1::kNamespaceQuotaPolicyStageComplete));
  return kube::ReconcileResult{};
}

// Releases the quotas of all policies when the product is detached, so that they outlive the
// policies that own them.
kube::Status Decouple(const kube::Context& ctx, detachconfig::DetachConfigReconciler& detach) {
  // Both pointers are dereferenced below, so a missing one is reported as an error first.
  if (detach.Client == nullptr || detach.Scheme == nullptr)
    return kube::Fail("detach reconciler without client or scheme");
  return common::DecoupleTemplate(ctx, *detach.Scheme, *detach.Client, detach.Log, boundConvert(),
                                  v1alpha1::NamespaceQuotaPolicyList{}, kOwnedKind, kManagedKind);
}

// Lists the quotas to release for one policy. A quota qualifies if the policy is its controller,
// or if it has no controller but carries the policy's mark, the expected name and an eligible
// namespace.
kube::Result<std::vector<common::NamespacedNameObj>> convert(const kube::Context& ctx, kube::Client& client,
                                                             const kube::Json& ownedObj) {
  // A null object is decoded as an empty one, so it takes the same path as a policy without any
  // fields set.
  auto policy = KUBE_TRY_WRAP(kube::Decode<NamespaceQuotaPolicy>(ownedObj.is_null() ? kube::Json::object() : ownedObj),
                              "convert from Unstructured to NamespaceQuotaPolicy: " + kube::GetName(ownedObj));
  // A policy whose quota no longer decodes may still control quotas an earlier generation
  // wrote; they are found by their owner reference, and the policy can still be released.
  auto decoded = decodeResourceQuota(policy.Spec.Policy);
  // Stays empty when the quota does not decode, which switches off the match by name below and
  // leaves only the match by owner reference.
  const std::string quota_name = decoded ? kube::GetName(*decoded) : std::string();
  // What to release is chosen on the server's view: a quota the cache has not yet seen (or
  // not yet seen adopted) would be left out, and deleted with the policy.
  kube::Client& server = client.APIReader();
  // Limits only the match by mark. A quota the policy controls is released wherever it is.
  std::set<std::string> selectable;
  for (const kube::Json& ns : selectNamespaces(KUBE_TRY(listNamespaces(ctx, server)))) {
    selectable.insert(kube::GetName(ns));
  }

  kube::Json quotas = kube::Json::object();
  kube::SetGVK(quotas, kResourceQuotaListKind);
  KUBE_TRY_VOID(server.List(ctx, quotas));
  std::vector<common::NamespacedNameObj> pairs;
  for (const kube::Json& quota : quotas.value("items", kube::Json::array())) {
    const std::string ns_name = kube::GetNamespace(quota);
    const kube::Json* controller = kube::ControllerOf(quota);
    const bool controlled = controller != nullptr && kube::RefersTo(*controller, policyOwner(policy.metadata.name, ""));
    // Having no controller is required: a quota that another object controls is left out even if
    // its name and mark fit. For a policy whose quota is "limits", an uncontrolled and marked
    // "limits" in an eligible namespace is taken, while an uncontrolled "other" is not.
    const bool marked = controller == nullptr && !quota_name.empty() && kube::GetName(quota) == quota_name &&
                        selectable.contains(ns_name) && managedBy(quota, policy.metadata.name);
    if (!controlled && !marked) continue;
    // Carries only the kind; together with the namespace and name it tells the decoupling step
    // which object to fetch, without handing over the listed content.
    kube::Json empty = kube::Json::object();
    kube::SetGVK(empty, kResourceQuotaKind);
    pairs.push_back({{ns_name, kube::GetName(quota)}, std::move(empty)});
  }
  return pairs;
}

}  // namespace rulewarden::namespacequotapolicy
