#include "startup/stale_violations.h"

#include "apis/insight/v1alpha1/types.h"
#include "kube/client/direct_client.h"
#include "kube/client/typed_client.h"

namespace rulewarden::startup {

kube::Status removeStaleOPAViolations(const kube::Context& ctx, const kube::RestConfig& config,
                                      const kube::Scheme& scheme, const kube::log::Logger& logger) {
  auto client = kube::NewDirectClient(config);
  if (!client) {
    logger.Error(client.error(), "create", "client", "direct client");
    return kube::Fail(kube::Wrap(client.error(), "creating a direct client"));
  }
  kube::TypedClient typed(**client, scheme);

  insight::v1alpha1::OpaViolationList violations;
  if (auto listed = typed.List(ctx, violations); !listed) {
    if (ctx.Done()) return {};
    logger.Error(listed.error(), "list", "object", "OPA Violations");
    return kube::Fail(kube::Wrap(listed.error(), "failed to list OPA violations"));
  }
  for (const auto& violation : violations.items) {
    if (!violation.metadata.ownerReferences.empty()) continue;
    logger.Info("delete OPA violation", "OPA Violation", violation.metadata.name);
    auto [delete_ctx, cancel] = kube::WithTimeout(ctx, kStaleViolationDeleteTimeout);
    kube::ScopedCancel release(cancel);
    if (auto deleted = typed.Delete(delete_ctx, violation); !deleted) {
      if (ctx.Done()) return {};
      return kube::Fail(kube::Wrap(deleted.error(), "failed to delete OPA violation"));
    }
  }
  return {};
}

}  // namespace rulewarden::startup
