#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kube/core/json.h"

namespace kube {

// Cached objects are immutable and shared between the cache and every reader: a list hands
// out pointers, never copies.
using ObjectPtr = std::shared_ptr<const Json>;

// What a replace or an event did to one key of a store.
struct StoreChange {
  enum class Type { Added, Updated, Deleted };
  Type type;
  ObjectPtr old_object;  // Updated, Deleted
  ObjectPtr new_object;  // Added, Updated
};

// A thread-safe map of the objects of one kind, keyed by namespace and name, with the
// namespace as index so that a namespaced list touches only that namespace.
class Store {
 public:
  using Filter = std::function<bool(const Json&)>;

  // Inserts or replaces; returns the change, or nothing when the stored object has the same
  // resource version (a replayed event).
  std::optional<StoreChange> Upsert(ObjectPtr object);
  // Removes by the object's key; `last_state` becomes the reported object. Nothing when absent.
  std::optional<StoreChange> Remove(const ObjectPtr& last_state);
  // Makes the store hold exactly `objects`, returning the changes in a stable order
  // (deletions first, then additions and updates).
  std::vector<StoreChange> Replace(std::vector<ObjectPtr> objects);

  ObjectPtr Get(std::string_view namespace_, std::string_view name) const;
  // Objects of one namespace, or of all when namespace_ is empty, in key order.
  std::vector<ObjectPtr> List(std::string_view namespace_ = "", const Filter& filter = {}) const;
  std::size_t Size() const;

 private:
  using Names = std::map<std::string, ObjectPtr, std::less<>>;
  mutable std::shared_mutex mu_;
  std::map<std::string, Names, std::less<>> by_namespace_;
  std::size_t size_ = 0;
};

// Drops what a cache never needs and a reader must not rely on (managedFields), in place.
void StripForCache(Json& object);

}  // namespace kube
