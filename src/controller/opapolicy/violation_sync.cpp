#include <map>

#include "apis/domain.h"
#include "apis/insight/v1alpha1/register.h"
#include "controller/opapolicy/constraint.h"
#include "controller/opapolicy/opapolicy_internal.h"
#include "controller/opapolicy/violation.h"
#include "kube/client/get_by_list.h"
#include "kube/client/typed_client.h"
#include "kube/core/codec.h"
#include "kube/core/retry.h"

namespace rulewarden::opapolicy {

namespace {

using insight::v1alpha1::OpaViolationList;

kube::GroupVersionKind opaViolationKind() {
  return {insight::v1alpha1::SchemeGroupVersion.group, insight::v1alpha1::SchemeGroupVersion.version, "OpaViolation"};
}

std::string annotation(const OpaPolicy& policy, std::string_view name) {
  auto it = policy.metadata.annotations.find(apis::APIDomainKey(name));
  return it == policy.metadata.annotations.end() ? std::string() : it->second;
}

// A list element as Go's %v prints it: a string bare, anything else as its JSON text.
std::string plainText(const kube::Json& value) {
  return value.is_string() ? value.get<std::string>() : kube::DumpJson(value);
}

}  // namespace

kube::Result<ViolationsOfPolicy> indexViolationsByPolicy(kube::Manager& mgr) {
  auto indexed = mgr.GetCache().IndexField(opaViolationKind(), kViolationPolicyIndex, violationPolicyUIDs);
  // A second controller on the same manager finds the index in place.
  if (!indexed && !kube::IsAlreadyExists(indexed.error())) return kube::Fail(std::move(indexed).error());
  kube::CachedClient& client = mgr.GetClient();
  return ViolationsOfPolicy([&client](const kube::Context& ctx, const std::string& policyUID) {
    return client.ListByIndex(ctx, opaViolationKind(), kViolationPolicyIndex, policyUID);
  });
}

kube::Status ReconcileOpaPolicy::syncOpaViolations(const kube::Context& ctx, OpaPolicy* policy) {
  if (policy == nullptr) return kube::Fail("nil policy");
  const kube::Json desired = KUBE_TRY(decodePolicy(policy->Spec.Policy));
  const PolicyIdentity identity{annotation(*policy, "policy-uid"), annotation(*policy, "policy-version"),
                                getPolicyDefinitionName(desired), annotation(*policy, "resource-uid")};
  std::set<kube::ObjectKey> active;

  auto live = client().GetShared(ctx, kube::GetGVK(desired), {kube::GetNamespace(desired), kube::GetName(desired)});
  if (!live) {
    if (kube::IsNotFound(live.error())) return {};
    return kube::Fail(kube::Wrap(std::move(live).error(), "failed to find constraint"));
  }
  const kube::Json& constraint = **live;

  std::optional<kube::Time> auditTime;
  const kube::Json* violations = nullptr;
  auto timestamp =
      KUBE_TRY_WRAP(kube::NestedString(constraint, {"status", "auditTimestamp"}), "failed to extract auditTimestamp");
  if (timestamp) {
    auditTime = KUBE_TRY_WRAP(kube::Time::Parse(*timestamp), "failed to parse auditTimestamp as time object");
    violations = kube::NestedField(constraint, {"status", "violations"});
    if (violations != nullptr && !violations->is_array()) {
      kube::Error cause(".status.violations accessor error: " + kube::DumpJson(*violations) + " is not a list",
                        kube::ErrorKind::Invalid);
      return kube::Fail(kube::Wrap(std::move(cause), "failed to extract violations"));
    }
  }

  if (violations != nullptr) {
    kube::TypedClient typed(client(), scheme());
    // The objects this pass wrote or read, as it last saw them: a second report of the same
    // resource merges into this pass's own result rather than into a cache that may not
    // show that result yet.
    std::map<kube::ObjectKey, OpaViolation> seen;
    // A policy in a namespace would fail every build (owners live beside their objects);
    // no report is settled before that failure.
    const bool policyElsewhere = !policy->metadata.namespace_.empty();
    for (const kube::Json& element : *violations) {
      if (!element.is_object()) return kube::Fail("failed to extract raw violation " + plainText(element));
      // The common pass repeats the last audit: a report that changes nothing is settled
      // on the cached object as it is, with no decoding and no write.
      if (!policyElsewhere) {
        const ReportedViolation reported = ReportedViolation::From(element);
        kube::ObjectKey key = violationKey(reported);
        if (!seen.contains(key)) {
          auto shared = client().GetShared(ctx, opaViolationKind(), key);
          if (shared && unchangedReport(**shared, reported, identity, policy->metadata.uid)) {
            active.insert(std::move(key));
            continue;
          }
        }
      }
      auto built = KUBE_TRY_WRAP(buildOpaViolationCrd(*policy, element, identity, auditTime),
                                 "failed to build opa violation crd");
      const kube::ObjectKey key{built.metadata.namespace_, built.metadata.name};
      active.insert(key);

      if (auto known = seen.find(key); known != seen.end()) {
        KUBE_TRY_VOID(updateOpaViolation(ctx, *policy, built, known->second, identity, auditTime));
        continue;
      }
      OpaViolation stored;
      if (auto got = typed.Get(ctx, key, stored); !got) {
        if (!kube::IsNotFound(got.error())) {
          return kube::Fail(kube::Wrap(std::move(got).error(), "failed to get opaviolation"));
        }
        OpaViolation created = built;
        auto made = typed.Create(ctx, created);
        if (made) {
          seen.emplace(key, std::move(created));
          continue;
        }
        if (!kube::IsAlreadyExists(made.error())) {
          unsettled_.Add(identity.policyUID, key);
          return kube::Fail(kube::Wrap(std::move(made).error(), "failed to create opa violation crd"));
        }
        // The object is there and the cache has not seen it yet (its create's answer was
        // lost, or it was created a moment ago): the report is merged into the server's
        // copy, rather than failing the pass again and again until the watch brings it.
        KUBE_TRY_WRAP(kube::GetByList(ctx, client().APIReader(), scheme(), key, stored), "failed to get opaviolation");
      }
      KUBE_TRY_VOID(updateOpaViolation(ctx, *policy, built, stored, identity, auditTime));
      seen.emplace(key, std::move(stored));
    }
  }

  KUBE_TRY_WRAP(cleanOpaViolations(ctx, active, identity), "failed to clean opa violation crds");
  return {};
}

kube::Status ReconcileOpaPolicy::updateOpaViolation(const kube::Context& ctx, const OpaPolicy& policy,
                                                    const OpaViolation& built, OpaViolation& stored,
                                                    const PolicyIdentity& identity,
                                                    const std::optional<kube::Time>& auditTime) {
  kube::TypedClient typed(client(), scheme());
  const kube::ObjectKey key{stored.metadata.namespace_, stored.metadata.name};
  bool fresh = false;
  // The stored copy may be one the cache has not caught up with (another policy merged into
  // the object, or it was rewritten meanwhile). A conflict merges the report again into the
  // server's copy, so a trailing cache costs a read, not a reconcile in back-off.
  auto written = kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    if (fresh) KUBE_TRY_VOID(kube::GetByList(ctx, client().APIReader(), scheme(), key, stored));
    fresh = true;
    if (!KUBE_TRY(mergeViolation(policy, built, identity, auditTime, stored))) return {};
    return typed.Update(ctx, stored);
  });
  KUBE_TRY_WRAP(written, "failed to update opa violation crd");
  return {};
}

kube::Status ReconcileOpaPolicy::cleanOpaViolations(const kube::Context& ctx, const std::set<kube::ObjectKey>& active,
                                                    const PolicyIdentity& identity) {
  // Without the index every object is a candidate; with it only those that hold an entry
  // of this policy UID, the only ones the removal can change.
  std::vector<kube::KeyedObject> candidates;
  std::vector<OpaViolation> listed;
  if (violations_of_) {
    candidates = KUBE_TRY_WRAP(violations_of_(ctx, identity.policyUID), "failed to list Opa Violation crds");
  } else {
    kube::TypedClient typed(client(), scheme());
    OpaViolationList list;
    KUBE_TRY_WRAP(typed.List(ctx, list), "failed to list Opa Violation crds");
    listed = std::move(list.items);
  }

  auto visit = [&](OpaViolation violation) -> kube::Status {
    KUBE_TRY_WRAP(cleanUpOpaViolation(ctx, identity, std::move(violation)), "failed to update opa violation crd");
    return {};
  };
  for (const kube::KeyedObject& candidate : candidates) {
    if (active.contains(candidate.key)) continue;
    auto violation =
        KUBE_TRY_WRAP(kube::Decode<OpaViolation>(*candidate.object->Object()), "failed to list Opa Violation crds");
    KUBE_TRY_VOID(visit(std::move(violation)));
  }
  std::set<kube::ObjectKey> seen;
  for (const kube::KeyedObject& candidate : candidates) seen.insert(candidate.key);
  for (OpaViolation& violation : listed) {
    kube::ObjectKey key{violation.metadata.namespace_, violation.metadata.name};
    seen.insert(key);
    if (active.contains(key)) continue;
    KUBE_TRY_VOID(visit(std::move(violation)));
  }
  // What a failed write may have changed unseen is judged on the server's copy; once this
  // pass has reported, found or judged it, it is settled.
  for (const kube::ObjectKey& key : unsettled_.Of(identity.policyUID)) {
    if (!active.contains(key) && !seen.contains(key)) {
      OpaViolation live;
      auto read = kube::GetByList(ctx, client().APIReader(), scheme(), key, live);
      if (!read && !kube::IsNotFound(read.error())) {
        return kube::Fail(kube::Wrap(std::move(read).error(), "failed to get opaviolation"));
      }
      if (read) KUBE_TRY_VOID(visit(std::move(live)));
    }
    unsettled_.Settle(identity.policyUID, key);
  }
  return {};
}

kube::Status ReconcileOpaPolicy::cleanUpOpaViolation(const kube::Context& ctx, const PolicyIdentity& identity,
                                                     OpaViolation violation) {
  kube::TypedClient typed(client(), scheme());
  const kube::ObjectKey key{violation.metadata.namespace_, violation.metadata.name};
  bool fresh = false;
  bool updating = false;
  // The object was chosen on the cache's view; another policy may have merged an entry into
  // it since. Each write is conditional on the version judged, and a conflict judges the
  // server's version again.
  auto cleaned = kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    updating = false;
    if (fresh) {
      kube::Json live = kube::Json::object();
      kube::SetGVK(live, opaViolationKind());
      if (auto got = kube::GetByList(ctx, client().APIReader(), key, live); !got) {
        if (kube::IsNotFound(got.error())) return {};
        return got;
      }
      violation = KUBE_TRY(kube::Decode<OpaViolation>(live));
    }
    fresh = true;
    if (!removeEntries(identity, violation)) return {};
    if (violation.Status.StatusViolations.empty()) {
      kube::DeleteOptions options;
      options.preconditions =
          kube::Preconditions{.uid = violation.metadata.uid, .resource_version = violation.metadata.resourceVersion};
      return typed.Delete(ctx, violation, options);
    }
    updating = true;
    return typed.Update(ctx, violation);
  });
  if (!cleaned && updating) {
    return kube::Fail(
        kube::Wrap(std::move(cleaned).error(), "failed to update opa violation crd after removing status violation"));
  }
  return cleaned;
}

}  // namespace rulewarden::opapolicy
