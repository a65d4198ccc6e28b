#include "controller/opapolicy/opapolicy_internal.h"

#include "controller/intentreconcile/status_write.h"
#include "requestid/requestid.h"

namespace rulewarden::opapolicy {

namespace v1alpha1 = intents::v1alpha1;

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
  if (!intentreconcile::MergeStatus(*policy, desired, desiredPhase)) return {};
  return intentreconcile::WriteStatus(ctx, ctx, client(), scheme(), *policy,
                                      {.logger = logger().WithValues("requestID", requestid::Of(policy->metadata)),
                                       .skipped = "skip update status because opa policy has outdated generation",
                                       .failed = "failed to update status of opa policy"});
}

}  // namespace rulewarden::opapolicy
