/*
 * Drops the dynamic watches that no intent wants any more and logs the kinds that remain.
 */
#include "controller/intentreconcile/watch_pruning.h"

#include <string>

namespace rulewarden::intentreconcile {

kube::Result<std::vector<kube::GroupVersionKind>> RemoveWatchesOutside(
    kube::WatchManager& manager, kube::Registrar& registrar,
    const std::function<bool(const kube::GroupVersionKind&)>& prunable, const std::set<kube::GroupVersionKind>& wanted,
    const kube::log::Logger& logger) {
  for (const kube::GroupVersionKind& gvk : manager.GetManagedGVK()) {
    if (!prunable(gvk) || wanted.contains(gvk)) continue;
    logger.Info("removing watch on", "gvk", gvk.String());
    // Each removal takes effect on its own: when one fails, the kinds before it stay unwatched and
    // the later ones are not tried.
    KUBE_TRY_VOID(registrar.RemoveWatch(kube::Context::Background(), gvk));
  }
  // Asked again after the removals, because the list walked above still names the removed kinds.
  return manager.GetManagedGVK();
}

void LogWatchedKinds(const kube::log::Logger& logger, const std::vector<kube::GroupVersionKind>& kinds) {
  std::vector<std::string> names;
  names.reserve(kinds.size());
  for (const auto& gvk : kinds) names.push_back(gvk.String());
  logger.Info("dynamically watching on", "gvks", names);
}

}  // namespace rulewarden::intentreconcile
