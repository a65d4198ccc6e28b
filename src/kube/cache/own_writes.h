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

namespace kube {

// The API server's answers to a cached client's own updates, for the reads the cache
// serves before its watch has brought them.
//
// An informer learns of a write only when the write's watch event arrives, a moment after
// the write returned. A controller that updates an object and reads it again right after
// (the next reconcile of the same intent, whose status the last one wrote) would get the
// very version its write replaced, and its next update would meet a conflict that only
// waiting can clear. So the answer to each update is kept, with the versions it replaced,
// until the cache holds anything else: a read that finds a replaced version gets the
// answer instead. What the cache holds otherwise (the answer itself, or another writer's
// version) is returned as it is, and the answer is dropped.
//
// Kept within a budget of encoded bytes; the oldest answers go first. An answer matters
// only for the moment the watch lags, so a small budget covers any burst of writes.
class OwnWrites {
 public:
  static constexpr std::size_t kDefaultBudget = 4u << 20;
  explicit OwnWrites(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}

  // The object at key was updated over version `replaced` and the server answered with
  // `answer`. Without a replaced version (an unconditional update) nothing can be known.
  void Updated(const GroupVersionKind& gvk, const NamespacedName& key, std::string_view replaced,
               const Json& answer);
  // The object changed in a way whose predecessor is not known (a patch, a delete).
  void Forget(const GroupVersionKind& gvk, const NamespacedName& key);
  // What a read of key should see, given what the cache holds.
  CachedPtr Newest(const GroupVersionKind& gvk, const NamespacedName& key, CachedPtr cached);

  std::size_t Bytes() const;

 private:
  // Versions a chain of updates replaced, one after the other without a read in between
  // ("Applying", then "Complete"); a longer chain is cut at its oldest end.
  static constexpr std::size_t kMaxChain = 8;

  using Key = std::pair<GroupVersionKind, NamespacedName>;
  struct Entry {
    std::vector<std::string> replaced;
    CachedPtr answer;
    std::list<Key>::iterator order;
  };
  void eraseLocked(std::map<Key, Entry>::iterator it);

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  std::list<Key> order_;  // oldest first
  std::size_t bytes_ = 0;
  // Reads skip the lock while nothing is kept, as in a cluster at rest.
  std::atomic<std::size_t> count_{0};
};

}  // namespace kube
