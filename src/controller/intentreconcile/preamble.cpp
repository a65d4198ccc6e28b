#include "controller/intentreconcile/preamble.h"

#include "common/cluster_uid_refresh.h"
#include "kube/controller/manager.h"

namespace rulewarden::intentreconcile {

Dependencies DependenciesFrom(kube::Manager& mgr, detachconfig::DetachLock* lock, std::string cluster_uid,
                              common::UpdateClusterMetadataFunc update_cluster_uid) {
  return {.client = mgr.GetClient(),
          .scheme = mgr.GetScheme(),
          .detachLock = lock,
          .clusterUID = std::move(cluster_uid),
          .updateClusterUID = std::move(update_cluster_uid)};
}

Preamble::Preamble(IntentKind kind, Dependencies deps, kube::log::Logger logger)
    : kind_(std::move(kind)), deps_(std::move(deps)), logger_(std::move(logger)) {}

kube::Status Preamble::RefreshClusterUID(const kube::Context& ctx) {
  return common::RefreshClusterUID(ctx, deps_.client, logger_, deps_.updateClusterUID, deps_.clusterUID);
}

std::optional<detachconfig::GatedSection> Preamble::EnterGate() const {
  // The gate check and the counting-in happen in one step, so the detach side never sees
  // the gate set and the counter at zero while this reconcile goes on to work.
  auto section = detachconfig::GatedSection::Enter(deps_.detachLock);
  if (!section) {
    logger_.V(1).Info("cluster is being detached, so the controller is blocked", "controller", kind_.controllerName);
  }
  return section;
}

}  // namespace rulewarden::intentreconcile
