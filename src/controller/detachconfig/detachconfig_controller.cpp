#include "controller/detachconfig/detachconfig_controller.h"
#include "controller/detachconfig/detachconfig_internal.h"

#include "apis/domain.h"
#include "common/cluster_uid_refresh.h"
#include "controller/detachconfig/extension_status.h"
#include "kube/client/typed_client.h"
#include "kube/controller/handler.h"
#include "kube/controller/source.h"
#include "kube/core/retry.h"
#include "kube/log/global.h"

namespace rulewarden::detachconfig {

namespace v1alpha1 = intents::v1alpha1;

namespace {

kube::GroupVersionKind detachConfigKind() { return {std::string(apis::kIntentsGroup), "v1alpha1", "DetachConfig"}; }

}  // namespace

kube::log::Logger logger() { return kube::log::Global().WithName("controllers").WithName("detachconfig-controller"); }

ReconcileDetachConfig::ReconcileDetachConfig(DetachConfigReconciler record,
                                             std::shared_ptr<const k8sdiscovery::Vendor> vendor)
    : record_(std::move(record)), vendor_(std::move(vendor)) {}

kube::Status Add(kube::Manager& mgr, DetachLock& lock, std::string cluster_uid,
                 std::shared_ptr<const k8sdiscovery::Vendor> vendor, std::vector<CleanupFunc> cleanup,
                 common::UpdateClusterMetadataFunc update_cluster_uid) {
  return SetupWithManager(mgr, newReconciler(mgr, lock, std::move(cluster_uid), std::move(vendor), std::move(cleanup),
                                             std::move(update_cluster_uid)));
}

std::shared_ptr<ReconcileDetachConfig> newReconciler(kube::Manager& mgr, DetachLock& lock, std::string cluster_uid,
                                                     std::shared_ptr<const k8sdiscovery::Vendor> vendor,
                                                     std::vector<CleanupFunc> cleanup,
                                                     common::UpdateClusterMetadataFunc update_cluster_uid) {
  const kube::VersionInfo* server_version = k8sdiscovery::GetServerVersion(vendor.get());
  return std::make_shared<ReconcileDetachConfig>(
      DetachConfigReconciler{.Client = &mgr.GetClient(),
                             .Log = logger(),
                             .Scheme = &mgr.GetScheme(),
                             .DetachLock = &lock,
                             .ClusterUID = std::move(cluster_uid),
                             .CleanupFuncs = std::move(cleanup),
                             .UpdateClusterUIDFunc = std::move(update_cluster_uid),
                             .ServerVersion = server_version},
      std::move(vendor));
}

kube::Status SetupWithManager(kube::Manager& mgr, std::shared_ptr<ReconcileDetachConfig> reconciler) {
  auto controller = KUBE_TRY(mgr.NewController(kControllerName, std::move(reconciler), {}, true));
  // The handler queues the changed object's own namespace and name, which Reconcile receives as
  // its request. Status writes made here come back as events too, so Reconcile has to tolerate a
  // pass with nothing left to do.
  return controller->Watch(
      std::make_unique<kube::KindSource>(mgr.GetCache(), detachConfigKind(), kube::EnqueueRequestForObject()));
}

kube::Result<kube::ReconcileResult> ReconcileDetachConfig::Reconcile(const kube::Context& ctx,
                                                                     const kube::Request& request) {
  const kube::log::Logger& log = record_.Log;
  // Must precede the comparison with the order's ClusterUID, since it may replace the held one. An
  // error ends the pass here, so the gate is not closed on the strength of an outdated UID.
  KUBE_TRY_VOID(common::RefreshClusterUID(ctx, *record_.Client, log, record_.UpdateClusterUIDFunc, record_.ClusterUID));

  kube::TypedClient typed(*record_.Client, *record_.Scheme);
  v1alpha1::DetachConfig config;
  if (auto got = typed.Get(ctx, request, config); !got) {
    // An order deleted before its pass is no error. A gate that an earlier pass closed stays
    // closed.
    if (kube::IsNotFound(got.error())) return kube::ReconcileResult{};
    log.Error(got.error(), "Failed to get DetachConfig", "NamespacedName", request.String());
    return kube::Fail(std::move(got).error());
  }
  log.V(1).Info("DetachConfig found", "NamespacedName", request.String());

  if (config.Spec.ClusterUID != record_.ClusterUID) {
    log.Info("ClusterUID mismatch in DetachConfig, skipped");
    return kube::ReconcileResult{};
  }

  // The gate closes before anything else is looked at, and for good: an order for this
  // cluster ends the intent controllers' work even when it does not name this agent.
  record_.DetachLock->Set();
  // Waits by failing instead of blocking: with two reconciles still counted, the pass ends in an
  // error and the framework tries again later. TryIncreaseRunCounter refuses newcomers from Set
  // on, so sections entered that way can only drain.
  if (!record_.DetachLock->HasSynced()) return kube::Fail(kWaitForControllers);

  if (!NamesExtension(config.Spec, kExtensionName)) {
    log.Info(std::string("skip detach process because ") + kExtensionName + " is not specified in DetachConfig Spec");
    return kube::ReconcileResult{};
  }

  const v1alpha1::ExtensionStatus* found = FindExtensionStatus(config.Status, kExtensionName);
  if (found == nullptr) {
    // The cleanup waits for the next pass, so that the order is seen as taken up first.
    KUBE_TRY_VOID(writeEntry(ctx, config, {kExtensionName, v1alpha1::kDetachStatusUnspecified, kStatusInitialized}));
    // Should the cache still lag on the next pass, the entry looks absent again. writeEntry can
    // then meet a conflict, and once its re-read shows the entry it writes nothing and the pass is
    // simply repeated.
    return kube::ReconcileResult{.requeue = true};
  }
  // Only Succeeded ends the work. An entry left at Unspecified or Failed falls through to the
  // cleanup.
  if (found->Status == v1alpha1::kDetachStatusSucceeded) {
    log.Info(std::string(kExtensionName) + " cleanup processes are already done");
    return kube::ReconcileResult{};
  }

  if (auto cleaned = runCleanupFuncs(ctx); !cleaned) {
    log.Error(cleaned.error(), kCleanupFailed);
    // The message is copied into the entry before the error is moved out by the return below. If
    // this write fails, its own error is returned instead, and the cleanup's error remains only in
    // the log.
    KUBE_TRY_VOID(writeEntry(ctx, config,
                             {kExtensionName, v1alpha1::kDetachStatusFailed,
                              std::string(kCleanupFailed) + ", err: " + cleaned.error().Message()}));
    // Retried with back-off: a failure that clears by itself (a refused write, an API
    // server away for a while) must not leave the detach stuck until someone edits the
    // order.
    return kube::Fail(kube::Wrap(std::move(cleaned).error(), kCleanupFailed));
  }

  // If writing this entry fails, the stored status is still not Succeeded, so the next pass runs
  // the whole cleanup again.
  const v1alpha1::ExtensionStatus done{kExtensionName, v1alpha1::kDetachStatusSucceeded, ""};
  KUBE_TRY_VOID(writeEntry(ctx, config, done));
  log.Info("update DetachConfig succeeded", "status", kube::Json(done));
  return kube::ReconcileResult{};
}

kube::Status ReconcileDetachConfig::runCleanupFuncs(const kube::Context& ctx) {
  // No progress is kept between passes: if the second of three functions fails, the third is
  // skipped and the next pass starts again at the first. An empty list succeeds at once.
  for (const CleanupFunc& cleanup : record_.CleanupFuncs) KUBE_TRY_VOID(cleanup(ctx, record_));
  return {};
}

// NOLINTNEXTLINE(readability-make-member-function-const): it writes through the client; const would misstate it
kube::Status ReconcileDetachConfig::writeEntry(const kube::Context& ctx, v1alpha1::DetachConfig& config,
                                               const v1alpha1::ExtensionStatus& entry) {
  kube::TypedClient typed(*record_.Client, *record_.Scheme);
  const kube::ObjectKey key{config.metadata.namespace_, config.metadata.name};
  return kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    // Changes config in place, and has to be inside the retried step because a re-read after a
    // conflict overwrites config and the entry with it.
    if (!SetExtensionStatus(config.Status, entry)) return {};
    auto written = typed.UpdateStatus(ctx, config);
    if (written || !kube::IsConflict(written.error())) return written;
    // Someone else wrote meanwhile, maybe another extension its own entry: ours goes onto
    // their version.
    KUBE_TRY_VOID(typed.Get(ctx, key, config));
    // Handing back the conflict, although the re-read succeeded, is what makes RetryOnConflict run
    // the step again. Returning success here would drop the entry unwritten.
    return written;
  });
}

}  // namespace rulewarden::detachconfig
