#include "controller/opapolicy/opapolicy_controller.h"

#include "controller/util/conditions.h"
#include "kube/client/typed_client.h"
#include "kube/core/retry.h"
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
  auto merged = util::DesiredUpdatedConditions(policy->Status.Conditions, desired);
  if (policy->Status.ComputedState == desiredPhase && !merged.Changed) return {};

  policy->Status.Conditions = std::move(merged.Conditions);
  policy->Status.ComputedState = desiredPhase;
  const kube::ObjectKey key{policy->metadata.namespace_, policy->metadata.name};
  const std::int64_t generation = policy->metadata.generation;
  OpaPolicy latest = *policy;
  const std::string requestID = requestid::Of(policy->metadata);
  const auto log = logger();
  kube::TypedClient typed(client(), scheme());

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

}  // namespace rulewarden::opapolicy
