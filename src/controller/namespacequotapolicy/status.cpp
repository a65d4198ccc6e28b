#include "controller/intentreconcile/status_write.h"
#include "controller/namespacequotapolicy/namespacequotapolicy_internal.h"

namespace rulewarden::namespacequotapolicy {

// The write and its re-read are not bound to the reconcile's deadline: a status that says
// what was done to the quotas is worth finishing. Only the closing write's failure fails the
// reconcile; the others are made good by it (see Reconcile).
kube::Status ReconcileNamespaceQuotaPolicy::updateStatus(const kube::Context& ctx, NamespaceQuotaPolicy* policy,
                                                         const std::string& conditionType,
                                                         const std::string& conditionStatus,
                                                         const std::string& conditionReason,
                                                         const std::string& conditionMessage,
                                                         const NamespaceQuotaPolicyStage& desiredState) {
  return intentreconcile::UpdateStatus(
      ctx, client(), scheme(), policy,
      {.Type = conditionType, .Status = conditionStatus, .Reason = conditionReason, .Message = conditionMessage},
      desiredState,
      {.requests = intentreconcile::StatusRequests::kBackgroundContext,
       .logger = logger(),
       .skipped = "skip update status because ns quota policy has outdated generation",
       .failed = "failed to update status of ns quota policy"});
}

}  // namespace rulewarden::namespacequotapolicy
