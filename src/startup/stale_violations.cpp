#include "startup/stale_violations.h"

#include "apis/insight/v1alpha1/types.h"
#include "kube/client/direct_client.h"
#include "kube/client/typed_client.h"

namespace rulewarden::startup {

namespace {
// A server that expires every continue token would otherwise keep the sweep listing.
constexpr int kMaxListRestarts = 5;
}  // namespace

kube::Status removeStaleOPAViolations(const kube::Context& ctx, const kube::RestConfig& config,
                                      const kube::Scheme& scheme, const kube::log::Logger& logger) {
  auto client = kube::NewDirectClient(config);
  if (!client) {
    logger.Error(client.error(), "create", "client", "direct client");
    return kube::Fail(kube::Wrap(client.error(), "creating a direct client"));
  }
  kube::TypedClient typed(**client, scheme);

  kube::ListOptions page_options;
  page_options.limit = kStaleViolationPageSize;
  page_options.single_page = true;
  int restarts = 0;
  for (;;) {
    insight::v1alpha1::OpaViolationList violations;
    auto listed = typed.List(ctx, violations, page_options);
    if (!listed && kube::IsGone(listed.error()) && !page_options.continue_token.empty() &&
        restarts++ < kMaxListRestarts) {
      // The continue token expired between pages: list again from the start, where what
      // was deleted already no longer shows.
      page_options.continue_token.clear();
      continue;
    }
    if (!listed) {
      if (ctx.Done()) return {};
      logger.Error(listed.error(), "list", "object", "OPA Violations");
      return kube::Fail(kube::Wrap(listed.error(), "failed to list OPA violations"));
    }
    for (const auto& violation : violations.items) {
      if (!violation.metadata.ownerReferences.empty()) continue;
      logger.Info("delete OPA violation", "OPA Violation", violation.metadata.name);
      auto [delete_ctx, cancel] = kube::WithTimeout(ctx, kStaleViolationDeleteTimeout);
      kube::ScopedCancel release(cancel);
      // Only the version listed, which had no owner: a policy that merged an entry into it
      // since made it its own, and the conflict leaves it to that policy's reconcile.
      kube::DeleteOptions options;
      options.preconditions =
          kube::Preconditions{.uid = violation.metadata.uid, .resource_version = violation.metadata.resourceVersion};
      if (auto deleted = typed.Delete(delete_ctx, violation, options); !deleted) {
        if (ctx.Done()) return {};
        // Pages after the first are read at the first page's revision, so one deleted since
        // by someone else still shows: gone is what the sweep wanted.
        if (kube::IsNotFound(deleted.error())) continue;
        if (kube::IsConflict(deleted.error())) {
          logger.Info("OPA violation changed since it was listed, left in place", "OPA Violation",
                      violation.metadata.name);
          continue;
        }
        return kube::Fail(kube::Wrap(deleted.error(), "failed to delete OPA violation"));
      }
    }
    if (violations.metadata.continue_.empty()) break;
    page_options.continue_token = violations.metadata.continue_;
  }
  return {};
}

}  // namespace rulewarden::startup
