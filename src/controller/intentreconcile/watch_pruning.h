#pragma once

#include <functional>
#include <set>
#include <vector>

#include "kube/controller/watch_manager.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"

// The dynamic watches an intent controller drops once no intent names their kind.
namespace rulewarden::intentreconcile {

// Removes the registrar's watch of every kind that the watch manager watches, that
// prunable accepts and that wanted lacks, in the manager's order, logging "removing watch
// on" for each; the first failure ends it. Returns every kind still watched, of any
// registrar.
kube::Result<std::vector<kube::GroupVersionKind>> RemoveWatchesOutside(
    kube::WatchManager& manager, kube::Registrar& registrar,
    const std::function<bool(const kube::GroupVersionKind&)>& prunable, const std::set<kube::GroupVersionKind>& wanted,
    const kube::log::Logger& logger);

// The "dynamically watching on" line a reconcile of a deleted intent ends with.
void LogWatchedKinds(const kube::log::Logger& logger, const std::vector<kube::GroupVersionKind>& kinds);

}  // namespace rulewarden::intentreconcile
