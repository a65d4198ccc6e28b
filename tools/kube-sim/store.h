#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api_error.h"
#include "cluster_ip_allocator.h"
#include "kube/core/json.h"
#include "kube/core/labels.h"
#include "kube/core/thread_annotations.h"
#include "managed_fields.h"
#include "node_port_allocator.h"
#include "resource_type.h"
#include "stored_object.h"
#include "watcher.h"

namespace kube::sim {

struct ListQuery {
  Selectors selectors;
  std::int64_t limit = 0;
  std::string continueToken;
  std::string resourceVersion;
  std::string resourceVersionMatch;
};

struct ListPage {
  std::vector<ObjectPtr> items;
  std::uint64_t rv = 0;
  std::string continueToken;
  std::optional<std::int64_t> remaining;
};

struct WatchQuery {
  Selectors selectors;
  std::string resourceVersion;
  std::optional<bool> sendInitialEvents;
  bool allowBookmarks = false;
};

struct DeleteOptions {
  std::string propagationPolicy;  // Background (default), Foreground, Orphan
  std::optional<std::string> preconditionUID;
  std::optional<std::string> preconditionRV;
  bool dryRun = false;
};

// Which part of an object a write may change.
enum class Subresource { Main, Status, Finalize };

struct WriteResult {
  ObjectPtr object;
  bool created = false;
};

struct DeleteResult {
  ObjectPtr object;      // the last state (removed) or the marked object (still present)
  bool removed = false;  // gone now, rather than marked for deletion
};

// The in-memory object store: one resourceVersion counter across all kinds, the write
// rules of the API server's registry, a bounded event history and the open watches.
class Store {
 public:
  explicit Store(std::size_t historyLimit = 100000);

  ApiResult<ObjectPtr> Get(const ResourceType& rt, const std::string& ns, const std::string& name) const;
  ApiResult<ListPage> List(const ResourceType& rt, const ListQuery& query) const;
  // Writes that name a field manager record it in metadata.managedFields; the store's own
  // writes (controllers, bootstrap) leave the stored entries as they are.
  ApiResult<WriteResult> Create(const ResourceType& rt, const std::string& ns, Json body, bool dryRun = false,
                                const FieldManagerRequest* manager = nullptr);
  // PUT on the object or one of its subresources. A non-empty metadata.uid in the body must
  // be the stored object's (409 Conflict otherwise, also when there is none).
  ApiResult<WriteResult> Update(const ResourceType& rt, const std::string& ns, const std::string& name, Json body,
                                Subresource sub = Subresource::Main, bool dryRun = false,
                                const FieldManagerRequest* manager = nullptr);
  // Read-modify-write under the store lock: patch maps the current object to the new body.
  using PatchFn = std::function<ApiResult<Json>(const Json& current)>;
  ApiResult<WriteResult> Patch(const ResourceType& rt, const std::string& ns, const std::string& name,
                               const PatchFn& patch, Subresource sub = Subresource::Main, bool dryRun = false,
                               const FieldManagerRequest* manager = nullptr);
  // An update computed from the current object under the store lock, for a subresource
  // that maps to the object (scale): the uid in uidPrecondition's metadata is checked as an
  // update's, and the result is unconditional unless it names a resourceVersion. The
  // manager, if any, is recorded against the object's own fields.
  ApiResult<WriteResult> UpdateFrom(const ResourceType& rt, const std::string& ns, const std::string& name,
                                    const Json& uidPrecondition, const PatchFn& update, bool dryRun = false,
                                    const FieldManagerRequest* manager = nullptr);
  // Rewrites the stored object unchanged but for a new resourceVersion, as a write by
  // another client would: watchers see MODIFIED, and a write still carrying the old
  // resourceVersion now conflicts. NotFound when there is no such object.
  ApiResult<ObjectPtr> Touch(const ResourceType& rt, const std::string& ns, const std::string& name);
  ApiResult<DeleteResult> Delete(const ResourceType& rt, const std::string& ns, const std::string& name,
                                 const DeleteOptions& options);
  // Opens a watch, whose events `lag` may hold back. A resourceVersion older than the
  // history yields a watcher holding only the 410 ERROR event, already closed, as the API
  // server answers.
  ApiResult<WatcherPtr> Watch(const ResourceType& rt, const WatchQuery& query, WatchLagHook lag = {});
  // Queues a BOOKMARK at the current resourceVersion on an open watch.
  void Bookmark(const WatcherPtr& watcher);
  void StopWatch(const WatcherPtr& watcher);

  std::uint64_t CurrentRV() const;
  // Drops the event history: any watch from an earlier resourceVersion gets 410.
  void ForgetHistory();
  void CloseAllWatches();
  // Sends every event held back by watch lag at once (the lag having ended).
  void ReleaseHeldEvents();
  std::size_t OpenWatchCount() const;

  // Called under the store lock after every commit; must be quick and must not call back.
  using Listener = std::function<void(const StoreEvent&)>;
  void Subscribe(Listener listener);

  // Controller support.
  std::vector<ObjectPtr> ListStorage(const std::string& storageKey, const std::string& ns = "") const;
  // Objects that name uid in an ownerReference, with their storage keys.
  std::vector<std::pair<std::string, ObjectPtr>> Dependents(const std::string& uid) const;
  // Whether an object of this uid is stored (it may be marked for deletion).
  ObjectPtr FindUID(const std::string& uid) const;
  std::optional<std::string> StorageKeyOfUID(const std::string& uid) const;
  bool NamespaceEmpty(const std::string& ns) const;
  // Forgets every object of a storage key without events (after a CRD's objects are gone).
  void DropStorage(const std::string& storageKey);

 private:
  struct Bucket {
    std::map<std::string, ObjectPtr> objects;  // "ns/name" or "name"
  };
  struct History {
    StoreEvent event;
  };

  static std::string objectKey(const std::string& ns, const std::string& name) {
    return ns.empty() ? name : ns + "/" + name;
  }
  ObjectPtr lookup(const std::string& storageKey, const std::string& key) const KUBE_REQUIRES_SHARED(mu_);
  ApiStatus checkNamespace(const ResourceType& rt, const std::string& ns, const std::string& name) const
      KUBE_REQUIRES_SHARED(mu_);
  ApiResult<WriteResult> createLocked(const ResourceType& rt, const std::string& ns, Json body, bool dryRun,
                                      const FieldManagerRequest* manager = nullptr) KUBE_REQUIRES(mu_);
  ApiStatus checkUIDPrecondition(const ResourceType& rt, const std::string& ns, const std::string& name,
                                 const Json& body, const ObjectPtr& current) const;
  ApiResult<WriteResult> updateLocked(const ResourceType& rt, const std::string& ns, const std::string& name, Json body,
                                      Subresource sub, bool dryRun, const ObjectPtr& current,
                                      const FieldManagerRequest* manager = nullptr) KUBE_REQUIRES(mu_);
  // Stores obj at the next resourceVersion and emits the event.
  ObjectPtr commit(const ResourceType& rt, EventType type, Json obj, ObjectPtr previous) KUBE_REQUIRES(mu_);
  ObjectPtr removeLocked(const ResourceType& rt, const ObjectPtr& current) KUBE_REQUIRES(mu_);
  // A Service's addresses and node ports, assigned before it is validated and taken when
  // it is stored.
  ApiStatus assignAddresses(const ResourceType& rt, Json& obj, const Json* old) KUBE_REQUIRES(mu_);
  void commitAddresses(const ResourceType& rt, const Json* obj, const Json* old) KUBE_REQUIRES(mu_);
  void record(StoreEvent event) KUBE_REQUIRES(mu_);
  // For each object of a storage key changed after rv (which the history must still
  // cover), its state at rv: null where it did not exist.
  std::map<std::string, ObjectPtr> changedSince(const std::string& storageKey, std::uint64_t rv) const
      KUBE_REQUIRES_SHARED(mu_);
  void dispatch(const StoreEvent& event) KUBE_REQUIRES_SHARED(mu_);
  void indexOwners(const std::string& storageKey, const ObjectPtr& before, const ObjectPtr& after) KUBE_REQUIRES(mu_);

  mutable kube::SharedMutex mu_;
  std::uint64_t rv_ KUBE_GUARDED_BY(mu_) = 1;
  std::map<std::string, Bucket> buckets_ KUBE_GUARDED_BY(mu_);
  std::deque<StoreEvent> history_ KUBE_GUARDED_BY(mu_);
  std::size_t history_limit_;
  std::uint64_t compacted_rv_ KUBE_GUARDED_BY(mu_) = 0;  // events after this version are all in history_
  std::map<std::string, std::vector<WatcherPtr>> watchers_ KUBE_GUARDED_BY(mu_);
  std::vector<Listener> listeners_ KUBE_GUARDED_BY(mu_);
  std::map<std::string, std::set<std::pair<std::string, std::string>>> owner_index_
      KUBE_GUARDED_BY(mu_);  // owner uid -> (storage, key)
  std::map<std::string, std::pair<std::string, std::string>> uid_index_ KUBE_GUARDED_BY(mu_);  // uid -> (storage, key)
  ClusterIPAllocator cluster_ips_ KUBE_GUARDED_BY(mu_);
  NodePortAllocator node_ports_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube::sim
