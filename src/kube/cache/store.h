#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kube/cache/cached_object.h"
#include "kube/core/json.h"

namespace kube {

// What a replace or an upsert did to one key of a store.
struct StoreChange {
  enum class Type { Added, Updated, Deleted };
  Type type;
  CachedPtr old_object;  // Updated, Deleted
  CachedPtr new_object;  // Added, Updated
};

// A thread-safe map of the objects of one kind, keyed by namespace and name, with the
// namespace as index so that a namespaced list touches only that namespace. Lists hand out
// pointers to the stored objects, never copies.
class Store {
 public:
  using Filter = std::function<bool(std::string_view namespace_, std::string_view name, const CachedObject&)>;

  // Inserts or replaces; returns the change, or nothing when the stored object has the same
  // resource version (a replayed event).
  std::optional<StoreChange> Upsert(std::string namespace_, std::string name, CachedPtr object);
  // Removes a key, returning what was stored. Nothing when absent.
  CachedPtr Remove(std::string_view namespace_, std::string_view name);
  // Makes the store hold exactly `objects` (namespace, name, object), returning the changes
  // in a stable order (deletions first, then additions and updates).
  struct Keyed {
    std::string namespace_;
    std::string name;
    CachedPtr object;
  };
  std::vector<StoreChange> Replace(std::vector<Keyed> objects);

  CachedPtr Get(std::string_view namespace_, std::string_view name) const;
  // Objects of one namespace, or of all when namespace_ is empty, in key order.
  std::vector<CachedPtr> List(std::string_view namespace_ = "", const Filter& filter = {}) const;
  std::size_t Size() const;

 private:
  using Names = std::map<std::string, CachedPtr, std::less<>>;
  mutable std::shared_mutex mu_;
  std::map<std::string, Names, std::less<>> by_namespace_;
  std::size_t size_ = 0;
};

// Drops what a cache never needs and a reader must not rely on (managedFields), in place.
void StripForCache(Json& object);

}  // namespace kube
