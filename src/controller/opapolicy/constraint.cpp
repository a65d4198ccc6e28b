#include "controller/opapolicy/constraint.h"

#include "apis/domain.h"
#include "controller/opapolicy/opapolicy_internal.h"
#include "controller/util/create_or_update.h"
#include "controller/util/decoded_texts.h"
#include "controller/util/object_text.h"
#include "controller/util/policy_helpers.h"
#include "kube/client/controller_reference.h"
#include "kube/client/rest_mapper.h"
#include "requestid/requestid.h"
#include "support/managed_label.h"
#include "support/owner_reference.h"

namespace rulewarden::opapolicy {

namespace v1alpha1 = intents::v1alpha1;

namespace {

constexpr char kUnmarshalFailed[] = "failed to unmarshal desiredConstraint into unstructured";

kube::Status defaultEnforcementAction(const kube::GroupVersionKind& gvk, kube::Json& obj) {
  const kube::Json* spec = kube::NestedField(obj, {"spec"});
  if (spec != nullptr && !spec->is_object()) {
    return kube::Fail(kube::Wrap(kube::Error(".spec accessor error: not a map", kube::ErrorKind::Invalid),
                                 "failed to get spec.enforcementAction"));
  }
  auto action =
      KUBE_TRY_WRAP(kube::NestedString(obj, {"spec", "enforcementAction"}), "failed to get spec.enforcementAction");
  if (action || gvk.group != kConstraintsGroup) return {};
  KUBE_TRY_WRAP(kube::SetNestedField(obj, "deny", {"spec", "enforcementAction"}),
                "failed to set spec.enforcementAction to deny");
  return {};
}

// One instance serves the whole process. It is built on the first call, and C++ guarantees that
// concurrent first calls build it once.
util::DecodedTexts& decodedTexts() {
  static util::DecodedTexts instance(decodePolicy);
  return instance;
}

}  // namespace

bool isWatchedGroup(std::string_view group) { return group == kConstraintsGroup || group == kMutationsGroup; }

kube::Result<kube::Json> decodePolicy(const std::string& text) {
  return util::DecodeObjectText(text, kUnmarshalFailed);
}

kube::Result<kube::Json> desiredConstraint(const OpaPolicy& policy, const AddWatchFunc& watcher) {
  kube::Json obj = KUBE_TRY(decodedTexts().Decode(policy.metadata.name, policy.Spec.Policy));
  const kube::GroupVersionKind gvk = kube::GetGVK(obj);
  if (gvk.group != kConstraintsGroup && gvk.group != kRBACGroup && gvk.group != kMutationsGroup) {
    return kube::Fail(std::string("invalid API group. Expected ") + kConstraintsGroup + " or " + kRBACGroup + " or " +
                          kMutationsGroup + " but got " + gvk.group,
                      kube::ErrorKind::Invalid);
  }
  const bool watched = isWatchedGroup(gvk.group);
  if (watched) {
    KUBE_TRY_WRAP(watcher(kube::Context::Background(), gvk), "failed to add template to watch registry");
    util::PruneNilField(obj, {"spec", "parameters"});
  }
  const kube::OwnerIdentity owner{std::string(apis::kIntentsGroup) + "/v1alpha1", "OpaPolicy", policy.metadata.name,
                                  policy.metadata.uid};
  KUBE_TRY_VOID(kube::SetControllerReference(owner, obj));
  KUBE_TRY_VOID(support::MergeIntentLabels(policy.metadata.labels, obj));
  KUBE_TRY_VOID(defaultEnforcementAction(gvk, obj));
  if (watched) {
    kube::Json patterns = kube::Json::array();
    for (std::string_view pattern : excludedNamespaces) patterns.push_back(pattern);
    KUBE_TRY_WRAP(kube::SetNestedField(obj, std::move(patterns), {"spec", "match", "excludedNamespaces"}),
                  "failed to set excluded namespaces");
  }
  return obj;
}

bool equalConstraints(const kube::Json& desired, const kube::Json& actual) {
  // Copies of decoded trees cannot fail here, so the two spec reads always succeed; an
  // absent spec reads as none.
  const kube::Json* desired_spec = kube::NestedField(desired, {"spec"});
  const kube::Json* actual_spec = kube::NestedField(actual, {"spec"});
  // Both arms are lvalues, so the lists are compared in place rather than copied: this
  // runs on every reconcile of an applied intent.
  static const kube::Json kNoReferences = kube::Json::array();
  const kube::Json* desired_refs = kube::NestedField(desired, {"metadata", "ownerReferences"});
  const kube::Json* actual_refs = kube::NestedField(actual, {"metadata", "ownerReferences"});
  if (!support::EqualOwnerReference(desired_refs ? *desired_refs : kNoReferences,
                                    actual_refs ? *actual_refs : kNoReferences)) {
    return false;
  }
  if (kube::GetName(desired) != kube::GetName(actual)) return false;
  if (kube::GetNamespace(desired) != kube::GetNamespace(actual)) return false;
  if (kube::GetGVK(desired) != kube::GetGVK(actual)) return false;
  if (kube::GetLabels(desired) != kube::GetLabels(actual)) return false;
  if ((desired_spec == nullptr) != (actual_spec == nullptr)) return false;
  return desired_spec == nullptr || kube::DeepEqual(*desired_spec, *actual_spec);
}

bool ReconcileOpaPolicy::isExpectedConstraint(const kube::Context& ctx, const kube::Json& desired) {
  auto found = client().GetShared(ctx, kube::GetGVK(desired), {kube::GetNamespace(desired), kube::GetName(desired)});
  if (!found) return false;
  const kube::Json& actual = **found;
  if (equalConstraints(desired, actual)) return true;
  logger().Info("constraint and actual not equal", "desired", desired, "actual",
                actual.is_null() ? kube::Json::object() : actual, "requestID", requestid::Extract(ctx));
  return false;
}

kube::Status ReconcileOpaPolicy::syncConstraints(const kube::Context& ctx, OpaPolicy* policy) {
  if (policy == nullptr) return kube::Fail("nil policy");
  const std::string& name = policy->metadata.name;
  const std::string& ns = policy->metadata.namespace_;
  const std::string requestID = requestid::Of(policy->metadata);
  const auto log = logger();

  auto desired = desiredConstraint(*policy, [this](const kube::Context& c, const kube::GroupVersionKind& gvk) {
    return watcher_->AddWatch(c, gvk);
  });
  if (!desired) {
    const kube::Error& cause = desired.error();
    auto written = updateStatus(ctx, policy, v1alpha1::kConditionTypeReady, v1alpha1::kConditionStatusFalse,
                                "FailedToCreateDesiredConstraint", cause.Message(), v1alpha1::kOpaPolicyStateError);
    if (written) return kube::Fail(cause);
    log.Error(written.error(), "failed to update status when creating desired constraint", "name", name, "namespace",
              ns, "requestID", requestID);
    return kube::Fail(kube::Wrap(std::move(written).error(), "updating status: (" + cause.Message() + ")"));
  }

  // The server keeps no namespace on an object of a cluster-scoped kind. A text that names
  // one is written and compared without it; compared with it, the stored object would
  // differ from the desired one on every reconcile.
  if (const std::string ns = kube::GetNamespace(*desired); !ns.empty()) {
    if (kube::StoredNamespace(ctx, client().Mapper(), kube::GetGVK(*desired), ns).empty()) {
      kube::RemoveNestedField(*desired, {"metadata", "namespace"});
    }
  }

  bool applying = false;
  if (policy->Status.ComputedState.empty()) {
    applying = true;
  } else if (policy->Status.ComputedState == v1alpha1::kOpaPolicyStateComplete) {
    applying = !isExpectedConstraint(ctx, *desired);
  }
  if (applying) {
    auto written = updateStatus(ctx, policy, v1alpha1::kConditionTypeReady, v1alpha1::kConditionStatusUnknown,
                                "ApplyingOpaPolicy", "", v1alpha1::kOpaPolicyStateApplying);
    if (!written) {
      log.Error(written.error(), "failed to update status for policy", "name", name, "namespace", ns, "state",
                v1alpha1::kOpaPolicyStateApplying, "requestID", requestID);
      return kube::Fail(kube::Wrap(std::move(written).error(), "updating status for policy: " + name));
    }
  }

  const std::string kind = kube::GetGVK(*desired).kind;
  const std::string object_name = kube::GetName(*desired);
  auto applied = util::CreateOrUpdate(*desired, client());
  if (!applied.status) {
    const kube::Error& cause = applied.status.error();
    auto written = updateStatus(ctx, policy, v1alpha1::kConditionTypeReady, v1alpha1::kConditionStatusFalse,
                                "FailedToCreateOrUpdateConstraint", cause.Message(), v1alpha1::kOpaPolicyStateError);
    if (!written) {
      log.Error(written.error(), "failed to update status for opa policy", "name", name, "namespace", ns, "state",
                v1alpha1::kOpaPolicyStateError, "requestID", requestID);
      return kube::Fail(kube::Wrap(std::move(written).error(), "updating status: (" + cause.Message() + ")"));
    }
    log.Error(cause, "creating/updating opa policy", "kind", kind, "name", object_name, "requestID", requestID);
    return kube::Fail(cause);
  }
  if (applied.operation == "created") {
    log.Info("created opa policy", "kind", kind, "name", object_name, "requestID", requestID);
  } else if (applied.operation == "updated") {
    log.Info("updated opa policy", "kind", kind, "name", object_name, "requestID", requestID);
  } else if (applied.operation == "unchanged") {
    log.Info("constraints are equal", "kind", kind, "name", object_name, "requestID", requestID);
  }

  auto written = updateStatus(ctx, policy, v1alpha1::kConditionTypeReady, v1alpha1::kConditionStatusTrue,
                              "AppliedOpaPolicy", "", v1alpha1::kOpaPolicyStateComplete);
  if (!written) {
    log.Error(written.error(), "failed to update status for opa policy ", "name", name, "namespace", ns, "state",
              v1alpha1::kOpaPolicyStateComplete, "requestID", requestID);
    return kube::Fail(
        kube::Wrap(std::move(written).error(), "updating status to " + std::string(v1alpha1::kOpaPolicyStateComplete)));
  }
  return {};
}

}  // namespace rulewarden::opapolicy
