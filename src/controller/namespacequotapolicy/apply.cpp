/*
 * Brings the ResourceQuota described by a policy into the namespaces its selector matches, and
 * removes it from those that do not match. The policy's quota is decoded once, stamped with
 * generation and owner, then copied for each namespace, where it is created or compared with the
 * live quota and left, updated or deleted. A create that meets an uncached quota rejoins that
 * comparison with the server's copy. The policy's in-memory status is shared by all namespaces, so
 * that "Applying" is announced ahead of the first change and not again for each one.
 */
#include "controller/namespacequotapolicy/namespacequotapolicy_internal.h"
#include "controller/namespacequotapolicy/quota.h"
#include "controller/util/controller_on_server.h"
#include "controller/util/errors.h"
#include "kube/client/controller_reference.h"
#include "kube/client/get_by_list.h"
#include "kube/core/retry.h"
#include "support/managed_label.h"

namespace rulewarden::namespacequotapolicy {

namespace v1alpha1 = intents::v1alpha1;

namespace {

const kube::GroupVersionKind kResourceQuotaKind{"", "v1", "ResourceQuota"};

// Missing labels, or labels that are not an object, come back as no map at all, which the caller
// passes through the clone and label steps unchanged.
support::OptionalStringMap labelsOf(const kube::Json& quota) {
  const kube::Json* labels = kube::NestedField(quota, {"metadata", "labels"});
  if (labels == nullptr || !labels->is_object()) return std::nullopt;
  return labels->get<kube::StringMap>();
}

}  // namespace

// Preparation fails as a whole, before any namespace is touched. After that each namespace stands
// alone: an error is collected and the loop goes on, so one failing namespace does not keep the
// quota from the others.
kube::Status ReconcileNamespaceQuotaPolicy::applyNamespaceQuotaPolicyToNamespaces(const kube::Context& ctx,
                                                                                  NamespaceQuotaPolicy* policy,
                                                                                  std::vector<kube::Json> namespaces) {
  kube::Json quota = KUBE_TRY_WRAP(decodeResourceQuota(policy->Spec.Policy), "failed to extract resource quota");
  quota["metadata"]["annotations"][kGenerationAnnotation] = std::to_string(policy->metadata.generation);
  // This reference ties the quota's life to the policy's, and it is what the quota watch follows
  // to find the policy to reconcile.
  KUBE_TRY_VOID(kube::SetControllerReference(policyOwner(policy->metadata.name, policy->metadata.uid), quota));
  auto selector = KUBE_TRY_WRAP(kube::Selector::FromJson(kube::Json(policy->Spec.NamespaceSelector)),
                                "failed to convert label selector");

  util::ErrorList errors;
  // The policy's selector plays no part in this narrowing. A namespace it does not match must
  // still be visited, because a quota from an earlier selector or earlier labels may have to go.
  for (const kube::Json& ns : selectNamespaces(std::move(namespaces))) {
    if (auto applied = applyResourceQuotaToNamespace(ctx, selector, policy, ns, quota); !applied) {
      errors.Append(kube::Wrap(std::move(applied).error(), "failed to apply ResourceQuota to " + kube::GetName(ns)));
    }
  }
  if (!errors.Empty()) return kube::Fail(errors.ToError());
  return {};
}

// Called just before a create, delete or update, so a reconcile that finds everything in place
// never shows "Applying".
void ReconcileNamespaceQuotaPolicy::announceApplying(const kube::Context& ctx, NamespaceQuotaPolicy* policy) {
  const std::string& state = policy->Status.ComputedState;
  // Only an empty or complete state is replaced. A policy in error keeps that state until the
  // closing write, and one already applying is not announced again.
  if (!state.empty() && state != v1alpha1::kNamespaceQuotaPolicyStageComplete) return;
  // A lost "Applying" is made good by the closing write of the same reconcile.
  (void)updateStatus(ctx, policy, "Ready", "Unknown", "ApplyingNamespaceQuotaPolicy", "reconciling ResourceQuotas",
                     v1alpha1::kNamespaceQuotaPolicyStageApplying);
}

// The quota is taken by value: namespace and labels are set on this namespace's own copy and do
// not leak into the next one's.
kube::Status ReconcileNamespaceQuotaPolicy::applyResourceQuotaToNamespace(const kube::Context& ctx,
                                                                          const kube::Selector& selector,
                                                                          NamespaceQuotaPolicy* policy,
                                                                          const kube::Json& ns, kube::Json quota) {
  const std::string ns_name = kube::GetName(ns);
  const std::string name = kube::GetName(quota);
  quota["metadata"]["namespace"] = ns_name;
  const bool matches = selector.Matches(kube::GetLabels(ns));
  // These labels reach the cluster through a create alone; an update carries over the spec, the
  // generation annotation and the owner reference.
  quota["metadata"]["labels"] = support::AddZeltManagedLabel(support::CloneMap(labelsOf(quota)));

  auto found = client().GetShared(ctx, kResourceQuotaKind, {ns_name, name});
  // Only "not found" may lead on to a create. Any other read error says nothing about whether the
  // quota exists, so it ends this namespace.
  if (!found && !kube::IsNotFound(found.error())) return kube::Fail(std::move(found).error());
  const auto log = logger();

  // The object found may be shared with other readers, so it is passed on as const, and the update
  // works on a copy.
  if (found) return applyToLiveQuota(ctx, policy, matches, **found, quota);
  if (!matches) return {};
  // Checked before the announcement, so a failure here leaves both the status and the namespace
  // unwritten.
  KUBE_TRY_VOID(util::ConfirmControllerOnServer(ctx, client(), quota));
  announceApplying(ctx, policy);
  log.Info("creating ResourceQuota", "namespace", ns_name, "name", name);
  auto created = client().Create(ctx, quota);
  if (created || !kube::IsAlreadyExists(created.error())) return created;
  // A quota the cache has not seen yet: it is judged as the server holds it, so that one
  // written by someone else in the meantime is not taken for this policy's own.
  kube::Json live = kube::Json::object();
  kube::SetGVK(live, kResourceQuotaKind);
  if (auto got = kube::GetByList(ctx, client().APIReader(), {ns_name, name}, live); !got) {
    // The quota vanished between the create and this read. The "already exists" error is returned,
    // so the namespace counts as failed rather than as done without a quota.
    if (kube::IsNotFound(got.error())) return created;
    return kube::Fail(std::move(got).error());
  }
  log.Info("ResourceQuota exists but is not cached yet", "namespace", ns_name, "name", name);
  return applyToLiveQuota(ctx, policy, matches, live, quota);
}

// Judges an existing quota, whether it came from the cache or from the server. When the create
// path calls this, matches is true, so that path never deletes.
kube::Status ReconcileNamespaceQuotaPolicy::applyToLiveQuota(const kube::Context& ctx, NamespaceQuotaPolicy* policy,
                                                             bool matches, const kube::Json& live,
                                                             const kube::Json& quota) {
  const std::string ns_name = kube::GetNamespace(quota);
  const std::string name = kube::GetName(quota);
  const auto log = logger();
  if (!matches) {
    if (!managedBy(live, policy->metadata.name)) {
      // Someone else's quota that only shares the name: removing it would lose their limits.
      log.Info("leaving ResourceQuota that the policy did not create", "namespace", ns_name, "name", name);
      return {};
    }
    announceApplying(ctx, policy);
    log.Info("deleting ResourceQuota", "namespace", ns_name, "name", name);
    kube::DeleteOptions options;
    // The very quota that was judged; a re-created one of the same name is judged anew.
    options.preconditions = kube::Preconditions{.uid = kube::GetUID(live), .resource_version = std::nullopt};
    auto deleted = client().Delete(ctx, live, options);
    // Already gone is the wanted outcome, not a failure.
    if (!deleted && kube::IsNotFound(deleted.error())) return {};
    return deleted;
  }

  const kube::Json* live_spec = kube::NestedField(live, {"spec"});
  // Equal specs end here even when the policy's generation has moved on. If only the selector
  // changes between generations 3 and 4, a matching quota annotated "3" stays as it is.
  if (quotaSpecsEqual(live_spec != nullptr ? *live_spec : kube::Json(), quota["spec"])) return {};

  announceApplying(ctx, policy);
  log.Info("updating ResourceQuota", "namespace", ns_name, "name", name);
  return updateQuota(ctx, *policy, live, quota);
}

// live is a copy that each attempt edits in place and a failed attempt replaces with a fresh read.
kube::Status ReconcileNamespaceQuotaPolicy::updateQuota(const kube::Context& ctx, const NamespaceQuotaPolicy& policy,
                                                        kube::Json live, const kube::Json& quota) {
  const kube::ObjectKey key{kube::GetNamespace(quota), kube::GetName(quota)};
  return kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    // Checked on every attempt, as the fresh copy may have been written for a later generation. A
    // reconcile holding generation 4 that finds 5 recorded stops with success instead of putting
    // the older spec back.
    if (policy.metadata.generation < recordedGeneration(live)) return {};
    live["spec"] = quota.at("spec");
    kube::Json& annotations = live["metadata"]["annotations"];
    // Annotations set by others are kept; only an absent or malformed value is replaced, so that
    // the key below can be added.
    if (!annotations.is_object()) annotations = kube::Json::object();
    annotations[kGenerationAnnotation] =
        kube::NestedStringOr(quota, {"metadata", "annotations", kGenerationAnnotation});
    KUBE_TRY_VOID(kube::SetControllerReference(policyOwner(policy.metadata.name, policy.metadata.uid), live));
    auto updated = client().Update(ctx, live);
    if (updated) return {};
    kube::Json fresh = kube::Json::object();
    kube::SetGVK(fresh, kResourceQuotaKind);
    // Read again after any failed update, so a retry starts from a newer resource version. If the
    // read fails, the error is only logged and live stays as it was.
    if (auto got = client().Get(ctx, key, fresh); got) {
      live = std::move(fresh);
    } else {
      logger().Error(got.error(), "failed to fetch new ResourceQuota on update error");
    }
    // The update's own error is returned, not the read's: a conflict makes the retry helper run
    // the step again, anything else ends it.
    return updated;
  });
}

}  // namespace rulewarden::namespacequotapolicy
