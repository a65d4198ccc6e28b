#include "controller/namespacequotapolicy/namespacequotapolicy_internal.h"

#include "controller/intentreconcile/status_write.h"

namespace rulewarden::namespacequotapolicy {

namespace v1alpha1 = intents::v1alpha1;

kube::Status ReconcileNamespaceQuotaPolicy::updateStatus(const kube::Context& ctx, NamespaceQuotaPolicy* policy,
                                                         const std::string& conditionType,
                                                         const std::string& conditionStatus,
                                                         const std::string& conditionReason,
                                                         const std::string& conditionMessage,
                                                         const NamespaceQuotaPolicyStage& desiredState) {
  if (policy == nullptr) return {};
  v1alpha1::Condition desired;
  desired.Type = conditionType;
  desired.Status = conditionStatus;
  desired.Reason = conditionReason;
  desired.Message = conditionMessage;
  if (!intentreconcile::MergeStatus(*policy, desired, desiredState)) return {};
  // The write and its re-read are not bound to the reconcile's deadline: a status that says
  // what was done is worth finishing.
  return intentreconcile::WriteStatus(ctx, kube::Context::Background(), client(), scheme(), *policy,
                                     {.logger = logger(),
                                      .skipped = "skip update status because ns quota policy has outdated generation",
                                      .failed = "failed to update status of ns quota policy"});
}

}  // namespace rulewarden::namespacequotapolicy
