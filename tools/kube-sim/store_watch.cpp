/*
 * Turns recorded changes into encoded lines for the watchers whose selectors they touch, and keeps
 * a bounded history so that a watch can start from an older version. record feeds dispatch, the
 * listeners and the history in that order, while Watch queues current objects or replays history
 * through dispatch before it registers the watcher. record, dispatch and changedSince take no lock
 * themselves and rely on their caller holding mu_.
 */
#include "store.h"

// The watch side of the store: the event history, fan-out to open watchers and listeners,
// bookmarks, and the admin controls over watches and history.

#include <algorithm>

#include <fmt/format.h>

#include "resource_version.h"

namespace kube::sim {

void Store::record(StoreEvent event) {
  dispatch(event);
  for (const auto& l : listeners_) l(event);
  history_.push_back(std::move(event));
  // compacted_rv_ is the version of the last event dropped. With a limit of 2 and events 5, 6 and
  // 7, event 5 goes: a watch from 5 still gets 6 and 7, while one from 4 is told it has expired.
  while (history_.size() > history_limit_) {
    compacted_rv_ = history_.front().rv;
    history_.pop_front();
  }
}

std::map<std::string, ObjectPtr> Store::changedSince(const std::string& storageKey, std::uint64_t rv) const {
  // Undone newest first, so the state each key had at rv is the one left.
  std::map<std::string, ObjectPtr> then;
  for (auto e = history_.rbegin(); e != history_.rend() && e->rv > rv; ++e) {
    if (e->storageKey != storageKey) continue;
    // Older events overwrite newer ones. For a key added at 5 and modified at 7, rv 4 leaves null
    // (it did not exist yet) and rv 5 leaves the state before 7.
    then[objectKey(e->object->ns, e->object->name)] = e->type == EventType::Added ? nullptr : e->previous;
  }
  return then;
}

void Store::dispatch(const StoreEvent& event) {
  auto it = watchers_.find(event.storageKey);
  if (it == watchers_.end()) return;
  std::map<std::pair<std::string_view, std::string>, std::string> lines;  // (type, apiVersion) -> line
  auto lineFor = [&](std::string_view type, const StoredObject& o, const std::string& apiVersion) {
    auto key = std::pair{type, apiVersion};
    auto l = lines.find(key);
    if (l == lines.end()) l = lines.emplace(key, WatchLine(type, RenderAt(o, apiVersion))).first;
    return l->second;
  };
  std::erase_if(it->second, [](const WatcherPtr& w) { return w->Closed(); });
  for (const auto& w : it->second) {
    const Selectors& sel = w->Filter();
    // An update can move an object into or out of a selector. When a label goes from a to b, a
    // watcher of a gets DELETED and a watcher of b gets ADDED.
    bool now = event.type != EventType::Deleted && sel.Matches(*event.object);
    bool before = event.previous && sel.Matches(*event.previous);
    if (event.type == EventType::Deleted) {
      if (before) w->push(lineFor("DELETED", *event.object, w->APIVersion()));
    } else if (now && before) {
      w->push(lineFor("MODIFIED", *event.object, w->APIVersion()));
    } else if (now) {
      w->push(lineFor("ADDED", *event.object, w->APIVersion()));
    } else if (before) {
      // Stopped matching: the previous content at the event's version.
      Json gone = event.previous->obj;
      gone["metadata"]["resourceVersion"] = std::to_string(event.rv);
      gone["apiVersion"] = w->APIVersion();
      w->push(WatchLine("DELETED", DumpJson(gone)));
    }
  }
}

ApiResult<WatcherPtr> Store::Watch(const ResourceType& rt, const WatchQuery& query, WatchLagHook lag) {
  // Held to the end, so no write can slip in between the snapshot or replay and the registration
  // at the bottom and have its event missed.
  kube::WriterLock lock(mu_);
  auto watcher = std::make_shared<Watcher>(rt.StorageKey(), rt.APIVersion(), rt.kind, query.selectors,
                                           query.allowBookmarks, std::move(lag));
  const std::string& rvText = query.resourceVersion;
  std::optional<std::uint64_t> from;
  if (!rvText.empty() && rvText != "0") {
    from = ParseRV(rvText);
    if (!from) return Refuse(BadRVError(rvText));
    if (*from > rv_) return Refuse(TooLargeRVError(*from, rv_));
  }
  // Without an explicit choice, an empty version or "0" starts with the current objects, and
  // another version replays history. sendInitialEvents false without such a version gives neither,
  // just later events.
  bool initial = query.sendInitialEvents.has_value() ? *query.sendInitialEvents : !from.has_value();
  if (initial) {
    if (auto b = buckets_.find(rt.StorageKey()); b != buckets_.end()) {
      for (const auto& [key, o] : b->second.objects) {
        if (query.selectors.Matches(*o)) watcher->push(WatchLine("ADDED", RenderAt(*o, rt.APIVersion())));
      }
    }
    if (query.sendInitialEvents.value_or(false) && query.allowBookmarks) {
      Json bookmark = {
          {"kind", rt.kind},
          {"apiVersion", rt.APIVersion()},
          {"metadata",
           {{"resourceVersion", std::to_string(rv_)}, {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
      watcher->push(WatchLine("BOOKMARK", DumpJson(bookmark)));
    }
  } else if (from) {
    if (*from < compacted_rv_) {
      Json status =
          MakeStatusError(410, "Expired", fmt::format("too old resource version: {} ({})", *from, compacted_rv_))
              .status;
      // Not held back: the watch closes with it, and lines not yet due would be dropped.
      auto expired =
          std::make_shared<Watcher>(rt.StorageKey(), rt.APIVersion(), rt.kind, query.selectors, query.allowBookmarks);
      expired->push(WatchLine("ERROR", DumpJson(status)));
      expired->Close();
      return expired;
    }
    // Replay what the watcher missed, through the same filter as live events.
    watchers_[rt.StorageKey()];  // keep dispatch's map entry shape
    std::vector<WatcherPtr> only{watcher};
    // dispatch sends to the whole entry for the type, so the entry holds just the new watcher
    // during the replay; the older watchers must not get these events again.
    auto saved = std::exchange(watchers_[rt.StorageKey()], only);
    for (const auto& e : history_) {
      if (e.rv > *from && e.storageKey == rt.StorageKey()) dispatch(e);
    }
    watchers_[rt.StorageKey()] = std::move(saved);
  }
  watchers_[rt.StorageKey()].push_back(watcher);
  return watcher;
}

void Store::Bookmark(const WatcherPtr& watcher) {
  kube::ReaderLock lock(mu_);
  // commit raises rv_ and dispatches under the writer lock, so the events it made up to this
  // version were pushed before the bookmark.
  Json bookmark = {{"kind", watcher->Kind()},
                   {"apiVersion", watcher->APIVersion()},
                   {"metadata", {{"resourceVersion", std::to_string(rv_)}}}};
  watcher->push(WatchLine("BOOKMARK", DumpJson(bookmark)));
}

void Store::StopWatch(const WatcherPtr& watcher) {
  watcher->Close();
  kube::WriterLock lock(mu_);
  auto it = watchers_.find(watcher->StorageKey());
  if (it != watchers_.end()) std::erase(it->second, watcher);
}

void Store::ForgetHistory() {
  kube::WriterLock lock(mu_);
  history_.clear();
  // With rv_ at 50, a new watch from 49 now expires and one from 50 is accepted.
  compacted_rv_ = rv_;
}

void Store::CloseAllWatches() {
  kube::WriterLock lock(mu_);
  for (auto& [key, ws] : watchers_) {
    for (const auto& w : ws) w->Close();
    ws.clear();
  }
}

void Store::ReleaseHeldEvents() {
  kube::ReaderLock lock(mu_);
  for (const auto& [key, ws] : watchers_) {
    for (const auto& w : ws) w->release();
  }
}

std::size_t Store::OpenWatchCount() const {
  kube::ReaderLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, ws] : watchers_) {
    n += static_cast<std::size_t>(std::count_if(ws.begin(), ws.end(), [](const auto& w) { return !w->Closed(); }));
  }
  return n;
}

void Store::Subscribe(Listener listener) {
  kube::WriterLock lock(mu_);
  // record calls listeners while a write through commit still holds the writer lock, so a listener
  // must not wait for another thread that needs the store.
  listeners_.push_back(std::move(listener));
}

}  // namespace kube::sim
