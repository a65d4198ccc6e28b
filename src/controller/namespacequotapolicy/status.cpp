#include "controller/namespacequotapolicy/namespacequotapolicy_controller.h"

#include "controller/util/conditions.h"
#include "kube/client/typed_client.h"
#include "kube/core/retry.h"

namespace rulewarden::namespacequotapolicy {

namespace v1alpha1 = intents::v1alpha1;

void ReconcileNamespaceQuotaPolicy::updateStatus(const kube::Context& ctx, NamespaceQuotaPolicy* policy,
                                                 const std::string& conditionType,
                                                 const std::string& conditionStatus,
                                                 const std::string& conditionReason,
                                                 const std::string& conditionMessage,
                                                 const NamespaceQuotaPolicyStage& desiredState) {
  if (policy == nullptr) return;
  v1alpha1::Condition desired;
  desired.Type = conditionType;
  desired.Status = conditionStatus;
  desired.Reason = conditionReason;
  desired.Message = conditionMessage;
  auto merged = util::DesiredUpdatedConditions(policy->Status.Conditions, desired);
  if (policy->Status.ComputedState == desiredState && !merged.Changed) return;

  policy->Status.Conditions = std::move(merged.Conditions);
  policy->Status.ComputedState = desiredState;
  const kube::ObjectKey key{policy->metadata.namespace_, policy->metadata.name};
  const std::int64_t generation = policy->metadata.generation;
  NamespaceQuotaPolicy latest = *policy;
  const auto log = logger();
  kube::TypedClient typed(client(), scheme());
  // The write and its re-read are not bound to the reconcile's deadline: a status that says
  // what was done is worth finishing.
  const kube::Context write_ctx = kube::Context::Background();

  auto status = kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    if (latest.Status.ObservedGeneration > generation) {
      log.Info("skip update status because ns quota policy has outdated generation", "policy", kube::Json(latest));
      return {};
    }
    policy->Status.ObservedGeneration = generation;
    latest.Status = policy->Status;
    auto written = typed.UpdateStatus(write_ctx, latest);
    if (written) return {};
    NamespaceQuotaPolicy reread;
    if (auto got = typed.Get(write_ctx, key, reread); !got) {
      log.Error(got.error(), "failed to update status of ns quota policy", "name", policy->metadata.name);
      return kube::Fail(std::move(got).error());
    }
    latest = std::move(reread);
    return written;
  });
  if (!status) log.Error(status.error(), "failed to update status of ns quota policy", "name", policy->metadata.name);
}

}  // namespace rulewarden::namespacequotapolicy
