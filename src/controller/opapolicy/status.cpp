#include "controller/intentreconcile/status_write.h"
#include "controller/opapolicy/opapolicy_internal.h"

namespace rulewarden::opapolicy {

// The write runs under the reconcile's context and its failure is every caller's error: the
// constraint steps report it in place of their own outcome.
kube::Status ReconcileOpaPolicy::updateStatus(const kube::Context& ctx, OpaPolicy* policy,
                                              const ConditionType& conditionType,
                                              const ConditionStatus& conditionStatus,
                                              const std::string& conditionReason, const std::string& conditionMessage,
                                              const OpaPolicyState& desiredPhase) {
  return intentreconcile::UpdateStatus(
      ctx, client(), scheme(), policy,
      {.Type = conditionType, .Status = conditionStatus, .Reason = conditionReason, .Message = conditionMessage},
      desiredPhase,
      {.requests = intentreconcile::StatusRequests::kReconcileContext,
       .logger = logger(),
       .logRequestID = true,
       .skipped = "skip update status because opa policy has outdated generation",
       .failed = "failed to update status of opa policy"});
}

}  // namespace rulewarden::opapolicy
