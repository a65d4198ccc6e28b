#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/cache/cached_object.h"
#include "kube/core/json.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// What a replace or an upsert did to one key of a store.
struct StoreChange {
  enum class Type { Added, Updated, Deleted };
  Type type;
  CachedPtr old_object;  // Updated, Deleted
  CachedPtr new_object;  // Added, Updated
};

// The values under which an index files one object (a field index in controller-runtime's
// words): read from the object's DOM, so that the index is kept without decoding the
// compact form. No value leaves the object out of that index.
using IndexFunc = std::function<std::vector<std::string>(const Json& object)>;
// The values of one object under each index, by index name.
using IndexValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// A thread-safe map of the objects of one kind, keyed by namespace and name, with the
// namespace as index so that a namespaced list touches only that namespace, and with any
// number of named field indexes, kept with every change. Lists hand out pointers to the
// stored objects, never copies.
class Store {
 public:
  using Filter = std::function<bool(std::string_view namespace_, std::string_view name, const CachedObject&)>;

  // Inserts or replaces; returns the change, or nothing when the stored object has the same
  // resource version (a replayed event). dom, when given, is the object's decoded form, from
  // which the indexes read; without it an indexed store decodes the object.
  std::optional<StoreChange> Upsert(std::string namespace_, std::string name, CachedPtr object,
                                    const Json* dom = nullptr);
  // Removes a key, returning what was stored. Nothing when absent.
  CachedPtr Remove(std::string_view namespace_, std::string_view name);
  // Makes the store hold exactly `objects` (namespace, name, object), returning the changes
  // in a stable order (deletions first, then additions and updates). indexed carries the
  // object's index values where the caller computed them (IndexValuesOf) while it still
  // had the DOM; an index missing from it is computed by decoding. Objects with the same
  // values may share one copy (see IndexValuesPool).
  struct Keyed {
    std::string namespace_;
    std::string name;
    CachedPtr object;
    std::shared_ptr<const IndexValues> indexed{};
  };
  std::vector<StoreChange> Replace(std::vector<Keyed> objects);

  // Adds a named index and files every stored object under it. A name used already is an
  // error.
  Status AddIndex(std::string name, IndexFunc index);
  // The index values of an object as this store would file it now.
  IndexValues IndexValuesOf(const Json& dom) const;
  // The objects filed under value in the named index, in key order; an unknown index is an
  // error.
  Result<std::vector<KeyedObject>> ByIndex(std::string_view index, std::string_view value) const;

  CachedPtr Get(std::string_view namespace_, std::string_view name) const;
  // Objects of one namespace, or of all when namespace_ is empty, in key order.
  std::vector<CachedPtr> List(std::string_view namespace_ = "", const Filter& filter = {}) const;
  std::size_t Size() const;

 private:
  struct Index;
  struct Entry;
  // Where an object is filed: an index and one of its values, a key of that index's map,
  // which stays there while anything is filed under it. So an object's filings cost two
  // pointers each instead of copies of the index name and value.
  struct Filing {
    Index* index = nullptr;
    const std::string* value = nullptr;
  };
  // An object's filings, ended by one without an index; null when filed nowhere, as every
  // object of a store without indexes (most of them) is.
  using Filings = std::unique_ptr<Filing[]>;
  struct Entry {
    CachedPtr object;
    Filings filed;
  };
  using Names = std::map<std::string, Entry, std::less<>>;
  // An object as an index holds it: views of the store's own map keys and entry, which
  // stay put while the object is stored (map nodes do not move).
  struct Filed {
    const std::string* namespace_;
    const std::string* name;
    const Entry* entry;
  };
  struct FiledOrder {
    bool operator()(const Filed& a, const Filed& b) const {
      const int by_namespace = a.namespace_->compare(*b.namespace_);
      return by_namespace != 0 ? by_namespace < 0 : *a.name < *b.name;
    }
  };
  struct Index {
    IndexFunc function;
    std::map<std::string, std::set<Filed, FiledOrder>, std::less<>> keys;  // by value
  };

  IndexValues indexValuesLocked(const Json& dom) const KUBE_REQUIRES_SHARED(mu_);
  // Completes values computed for an older set of indexes, decoding the object if needed.
  void completeLocked(IndexValues& values, const CachedObject& object) const KUBE_REQUIRES_SHARED(mu_);
  // Files the entry stored under these keys by values (indexes unknown to the store are
  // skipped), after the filings in `kept`; returns all of them.
  Filings fileLocked(const std::string& namespace_, const std::string& name, const Entry& entry,
                     const IndexValues& values, const Filing* kept = nullptr) KUBE_REQUIRES(mu_);
  void unfileLocked(const std::string& namespace_, const std::string& name, const Filing* filed) KUBE_REQUIRES(mu_);

  mutable SharedMutex mu_;
  std::map<std::string, Names, std::less<>> by_namespace_ KUBE_GUARDED_BY(mu_);
  std::map<std::string, Index, std::less<>> indexes_ KUBE_GUARDED_BY(mu_);
  std::size_t size_ KUBE_GUARDED_BY(mu_) = 0;
};

// One shared copy of each distinct set of index values among the objects of a list. A
// list's values live until the store takes the whole list, and a copy per object would be
// freed then from between the cached objects made meanwhile, leaving the heap riddled with
// small holes (a few per object) that the process keeps; most objects of a list share
// their values with others (violations of one policy), so they share the copy too.
class IndexValuesPool {
 public:
  std::shared_ptr<const IndexValues> Intern(IndexValues values);
  void Clear() { decltype(pool_)().swap(pool_); }

 private:
  struct ByValue {
    using is_transparent = void;
    bool operator()(const std::shared_ptr<const IndexValues>& a, const std::shared_ptr<const IndexValues>& b) const {
      return *a < *b;
    }
    bool operator()(const std::shared_ptr<const IndexValues>& a, const IndexValues& b) const { return *a < b; }
    bool operator()(const IndexValues& a, const std::shared_ptr<const IndexValues>& b) const { return a < *b; }
  };
  std::set<std::shared_ptr<const IndexValues>, ByValue> pool_;
};

// Drops what a cache never needs and a reader must not rely on (managedFields), in place.
void StripForCache(Json& object);

}  // namespace kube
