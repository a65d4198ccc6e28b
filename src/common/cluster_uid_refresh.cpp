/*
 * Brings a caller-held cluster UID up to date through an injected function and leaves it untouched
 * on every failure.
 */
#include "common/cluster_uid_refresh.h"

namespace rulewarden::common {

kube::Status RefreshClusterUID(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& logger,
                               const UpdateClusterMetadataFunc& update_cluster_uid, std::string& held_uid) {
  if (!update_cluster_uid) return {};
  std::string latest = KUBE_TRY(update_cluster_uid(ctx, client));
  if (latest.empty()) {
    logger.Info("clusterUID is empty");
    return kube::Fail("clusterUID is empty");
  }
  // The log line must come before the move, because it still reads both the old and the new UID.
  if (latest != held_uid) {
    logger.Info("updating to new clusterUID", "oldClusterUID", held_uid, "newClusterUID", latest);
    held_uid = std::move(latest);
  }
  return {};
}

}  // namespace rulewarden::common
