#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/cache/cached_object.h"
#include "kube/core/json.h"
#include "kube/core/namespaced_name.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// The API server's answers to a cached client's own writes, for the reads the cache serves
// before its watch has brought them.
//
// An informer learns of a write only when the write's watch event arrives, a moment after
// the write returned. A controller that writes an object and reads it again right after
// (the next reconcile of the same intent, whose status the last one wrote) would get the
// very version its write replaced, not find what it created, or find what it deleted; its
// next write would meet a conflict or a duplicate that only waiting can clear. So each
// write leaves an entry here until the cache holds anything else:
//  - an update keeps the server's answer with the versions it replaced: a read that finds
//    a replaced version gets the answer instead;
//  - a create keeps the answer, which stands in while the cache holds nothing under its
//    name or an older incarnation (another UID) the cache has not yet seen deleted, and
//    also for the versions later updates replaced;
//  - a delete keeps the versions it made obsolete (see Deleted): a read that finds one of
//    them finds nothing.
// What the cache holds otherwise (the answer itself at any version, another writer's
// version, nothing where a replaced version was) is returned as it is, and the entry goes.
//
// A created object that someone else deletes before the cache ever held it would stand in
// forever, were it not for the watch's position: once the informer's watch has passed the
// create, what the cache holds is the truth. Resource versions are etcd revisions on every
// API server this agent meets; Kubernetes asks clients to treat them as opaque, so they are
// compared only for that, and a version that is not a number never ends an entry this way
// (the budget does).
//
// Kept within a budget of bytes (each entry counted by the strings it keeps, its answer by
// its encoded size, and a little more); the oldest entries go first. An entry matters only for the moment the
// watch lags, so a small budget covers any burst of writes.
class OwnWrites {
 public:
  static constexpr std::size_t kDefaultBudget = 4u << 20;
  explicit OwnWrites(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}

  // The server created an object and answered with `answer`, which carries the key.
  void Created(const GroupVersionKind& gvk, const Json& answer);
  // The object at key was updated over version `replaced` and the server answered with
  // `answer`. Without a replaced version (an unconditional update) nothing can be known.
  void Updated(const GroupVersionKind& gvk, const NamespacedName& key, std::string_view replaced, const Json& answer);
  // The object at key was deleted (or is gone): every version in `obsolete` preceded the
  // deletion, as does whatever this client's own writes of the key replaced or answered.
  // Without any such version nothing can be known.
  void Deleted(const GroupVersionKind& gvk, const NamespacedName& key, std::vector<std::string> obsolete);
  // The object changed in a way whose predecessor is not known (a patch).
  void Forget(const GroupVersionKind& gvk, const NamespacedName& key);

  // What a read of key should see, given what the cache holds (null: nothing): the cached
  // object, an answer standing in for it, or null for an object this client deleted.
  // `watched` is the informer's watch position (its last synced resource version), read
  // before `cached` was.
  CachedPtr Newest(const GroupVersionKind& gvk, const NamespacedName& key, CachedPtr cached,
                   std::string_view watched = "");

  // True while nothing is kept, as in a cluster at rest: readers skip the rest then.
  bool Empty() const { return count_.load(std::memory_order_relaxed) == 0; }
  // The keys of a kind that have an entry, in key order; within one namespace unless
  // namespace_ is empty.
  std::vector<NamespacedName> Keys(const GroupVersionKind& gvk, std::string_view namespace_ = "") const;
  std::size_t Bytes() const;

 private:
  // Versions a chain of writes made obsolete, one after the other without a read in between
  // ("Applying", then "Complete"); a longer chain is cut at its oldest end.
  static constexpr std::size_t kMaxChain = 8;

  using Key = std::pair<GroupVersionKind, NamespacedName>;
  struct Entry {
    std::vector<std::string> replaced;
    CachedPtr answer;       // null after a delete
    std::string created{};  // the create's resource version, while the cache may not hold it
    std::string uid{};      // of a created answer
    std::size_t cost = 0;
    std::list<Key>::iterator order{};
  };
  void putLocked(Key key, Entry entry) KUBE_REQUIRES(mu_);
  void eraseLocked(std::map<Key, Entry>::iterator it) KUBE_REQUIRES(mu_);

  const std::size_t budget_;
  mutable Mutex mu_;
  std::map<Key, Entry> entries_ KUBE_GUARDED_BY(mu_);
  std::list<Key> order_ KUBE_GUARDED_BY(mu_);  // oldest first
  std::size_t bytes_ KUBE_GUARDED_BY(mu_) = 0;
  // Reads skip the lock while nothing is kept.
  std::atomic<std::size_t> count_{0};
};

}  // namespace kube
