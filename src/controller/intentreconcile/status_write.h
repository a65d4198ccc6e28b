#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "apis/intents/v1alpha1/condition_types.h"
#include "controller/util/conditions.h"
#include "kube/client/get_by_list.h"
#include "kube/client/typed_client.h"
#include "kube/core/retry.h"
#include "kube/log/logger.h"
#include "requestid/requestid.h"

// How an intent controller writes the outcome of a reconcile into its intent's status:
// one condition and the computed state, through the status subresource, never over a
// status that already describes a newer generation of the intent.
namespace rulewarden::intentreconcile {

// What a status write logs; the logger carries the controller's own keys.
struct StatusWriteLog {
  kube::log::Logger logger;
  std::string skipped;  // the status describes a newer generation
  std::string failed;   // the write (or its re-read) failed for good
};

// Merges the condition and the state into the intent in memory, so that later steps of
// the same reconcile see them. False when neither changes anything and the status already
// describes the intent's generation: nothing to write. A status left at an older generation
// is written even when it reads the same (an edit that changes nothing in the cluster, or a
// retry after every write of the generation's first reconcile failed): nothing else would
// ever say that the new generation was seen.
template <typename Intent, typename State>
bool MergeStatus(Intent& intent, const intents::v1alpha1::Condition& condition, const State& state) {
  auto merged = util::DesiredUpdatedConditions(intent.Status.Conditions, condition);
  const bool observed = intent.Status.ObservedGeneration >= intent.metadata.generation;
  if (intent.Status.ComputedState == state && !merged.Changed && observed) return false;
  intent.Status.Conditions = std::move(merged.Conditions);
  intent.Status.ComputedState = state;
  return true;
}

// Writes the intent's status as the generation it was read at, retrying conflicts on a
// copy read fresh from the server (a cached copy may be the very version that conflicted,
// and would conflict again on every attempt) with the default back-off; once written, the intent carries the new
// resource version. Skips, logging why, when the stored status already describes a newer generation. The status belongs
// to the object it was computed for: the write carries its UID, which the server takes as a precondition, and a retry
// that finds another object of the same name (deleted and created again meanwhile) or none drops the status; that
// object has its own event and reconcile. The retries run under retry_ctx, the requests under write_ctx.
template <typename Intent>
kube::Status WriteStatus(const kube::Context& retry_ctx, const kube::Context& write_ctx, kube::Client& client,
                         kube::Scheme& scheme, Intent& intent, const StatusWriteLog& log) {
  const kube::ObjectKey key{intent.metadata.namespace_, intent.metadata.name};
  const std::int64_t generation = intent.metadata.generation;
  Intent latest = intent;
  kube::TypedClient typed(client, scheme);
  auto status = kube::RetryOnConflict(retry_ctx, kube::DefaultRetry, [&]() -> kube::Status {
    if (latest.Status.ObservedGeneration > generation) {
      log.logger.Info(log.skipped, "policy", kube::Json(latest));
      return {};
    }
    intent.Status.ObservedGeneration = generation;
    latest.Status = intent.Status;
    auto written = typed.UpdateStatus(write_ctx, latest);
    if (written) {
      // A later write of the same reconcile (its state after "Applying") goes over this
      // one rather than into a conflict with it.
      intent.metadata.resourceVersion = latest.metadata.resourceVersion;
      return {};
    }
    Intent reread;
    if (auto got = kube::GetByList(write_ctx, client.APIReader(), scheme, key, reread); !got) {
      if (kube::IsNotFound(got.error())) {
        log.logger.Info("dropping status of an intent that is gone", "name", intent.metadata.name);
        return {};
      }
      log.logger.Error(got.error(), log.failed, "name", intent.metadata.name);
      return kube::Fail(std::move(got).error());
    }
    if (reread.metadata.uid != intent.metadata.uid || reread.metadata.generation < generation) {
      log.logger.Info("dropping status of an intent that was deleted and created again", "name", intent.metadata.name,
                      "uid", intent.metadata.uid, "current uid", reread.metadata.uid);
      return {};
    }
    latest = std::move(reread);
    return written;
  });
  if (!status) log.logger.Error(status.error(), log.failed, "name", intent.metadata.name);
  return status;
}

// The context a status write's requests run under. The conflict retries always end with the
// reconcile's context.
enum class StatusRequests {
  // The reconcile's: the write gives up with the reconcile's deadline or cancellation.
  kReconcileContext,
  // A background one: a status that says what was already done is worth finishing even when
  // the reconcile's deadline passes during the write.
  kBackgroundContext,
};

// How one controller writes its intents' status.
struct StatusUpdateOptions {
  StatusRequests requests = StatusRequests::kReconcileContext;
  // The controller's logger; with logRequestID, the write's log lines carry the intent's
  // request id.
  kube::log::Logger logger;
  bool logRequestID = false;
  std::string skipped;  // the status describes a newer generation
  std::string failed;   // the write (or its re-read) failed for good
};

// An intent controller's status update: merges the condition and the state into the intent
// in memory and, unless that changes nothing, writes the status. A null intent writes
// nothing. A failed write is logged here and returned; whether it fails the reconcile is the
// caller's choice, made at each call.
template <typename Intent, typename State>
kube::Status UpdateStatus(const kube::Context& ctx, kube::Client& client, kube::Scheme& scheme, Intent* intent,
                          const intents::v1alpha1::Condition& desired, const State& state,
                          const StatusUpdateOptions& options) {
  if (intent == nullptr) return {};
  if (!MergeStatus(*intent, desired, state)) return {};
  const StatusWriteLog log{.logger = options.logRequestID
                                         ? options.logger.WithValues("requestID", requestid::Of(intent->metadata))
                                         : options.logger,
                           .skipped = options.skipped,
                           .failed = options.failed};
  if (options.requests == StatusRequests::kBackgroundContext) {
    return WriteStatus(ctx, kube::Context::Background(), client, scheme, *intent, log);
  }
  return WriteStatus(ctx, ctx, client, scheme, *intent, log);
}

}  // namespace rulewarden::intentreconcile
