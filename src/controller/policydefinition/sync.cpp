#include "apis/domain.h"
#include "controller/policydefinition/definition.h"
#include "controller/policydefinition/policydefinition_internal.h"
#include "controller/util/create_or_update.h"
#include "kube/client/controller_reference.h"
#include "kube/client/create_or_update.h"
#include "support/managed_label.h"

namespace rulewarden::policydefinition {

kube::Status ReconcilePolicyDefinition::syncPolicyDefinition(const kube::Context& ctx, const PolicyDefinition* policy) {
  if (policy == nullptr) return kube::Fail("nil intent");
  kube::Json obj = KUBE_TRY(decodeDefinition(policy->Spec.Object));
  const kube::GroupVersionKind gvk = kube::GetGVK(obj);
  if (gvk.group == kTemplatesGroup) {
    KUBE_TRY_WRAP(watcher_->AddWatch(ctx, gvk), "failed to add template to watch registry");
  }
  if (skippedOnServer(obj, server_version_.get())) return {};

  const kube::OwnerIdentity owner{std::string(apis::kIntentsGroup) + "/v1alpha1", "PolicyDefinition",
                                  policy->metadata.name, policy->metadata.uid};
  KUBE_TRY_VOID(kube::SetControllerReference(owner, obj));
  KUBE_TRY_VOID(support::MergeIntentLabels(policy->metadata.labels, obj));

  const std::string kind = kube::NestedStringOr(obj, {"kind"});
  const std::string name = kube::GetName(obj);
  auto [operation, status] = util::CreateOrUpdate(obj, client());
  if (!status) {
    logger().Error(status.error(), "creating/updating desiredPolicyDef", "kind", kind, "name", name);
    return status;
  }
  if (operation == kube::kOperationResultCreated) {
    logger().Info("created policydefinition", "kind", kind, "name", name);
  } else if (operation == kube::kOperationResultUpdated) {
    logger().Info("updated policydefinition", "kind", kind, "name", name);
  }
  return {};
}

}  // namespace rulewarden::policydefinition
