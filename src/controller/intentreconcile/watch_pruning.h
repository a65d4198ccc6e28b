#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kube/client/typed_client.h"
#include "kube/controller/watch_manager.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"

// The dynamic watches an intent controller drops once no intent names their kind.
namespace rulewarden::intentreconcile {

// The kinds named by the intents of one list kind, each intent's object text decoded by
// decode. An intent whose text does not decode is logged with message under key (the whole
// intent) and skipped, so it neither keeps nor removes a watch.
template <kube::TypedList L, typename TextOf, typename Decode>
kube::Result<std::set<kube::GroupVersionKind>> WantedKinds(kube::Client& client, kube::Scheme& scheme, TextOf text_of,
                                                           Decode decode, const kube::log::Logger& logger,
                                                           const std::string& message, const std::string& key) {
  kube::TypedClient typed(client, scheme);
  L list;
  KUBE_TRY_VOID(typed.List(kube::Context::Background(), list));
  std::set<kube::GroupVersionKind> wanted;
  for (const auto& intent : list.items) {
    auto decoded = decode(text_of(intent));
    if (!decoded) {
      logger.Error(decoded.error(), message, key, kube::Json(intent));
      continue;
    }
    wanted.insert(kube::GetGVK(*decoded));
  }
  return wanted;
}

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
