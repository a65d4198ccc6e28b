#include "kube/cache/own_writes_reads.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kube {

namespace {

// A key whose reads this client's writes change, and what they show there (null: nothing).
struct StandIn {
  NamespacedName key;
  CachedPtr shown;
};

// The stand-ins among keys (in key order), chosen on what the store holds before the list
// they change is taken: an object the cache brings meanwhile shows as it stood a moment
// earlier, never goes missing.
std::vector<StandIn> standIns(OwnWrites& writes, const InformerLease& lease, std::vector<NamespacedName> keys) {
  // The watch position before the store: the store holds at least what the watch had
  // delivered up to it.
  const std::string watched = lease->LastSyncResourceVersion();
  std::vector<StandIn> found;
  for (auto& key : keys) {
    CachedPtr cached = lease->GetStore().Get(key.namespace_, key.name);
    CachedPtr shown = writes.Newest(lease.GVK(), key, cached, watched);
    if (shown != cached) found.push_back({std::move(key), std::move(shown)});
  }
  return found;
}

int compareKey(const NamespacedName& key, std::string_view namespace_, std::string_view name) {
  const int by_namespace = key.namespace_.compare(namespace_);
  return by_namespace != 0 ? by_namespace : key.name.compare(name);
}

bool filedUnder(const Store& store, const CachedObject& object, std::string_view index, std::string_view value) {
  const IndexValues values = store.IndexValuesOf(*object.Object());
  auto it = values.find(index);
  return it != values.end() && std::find(it->second.begin(), it->second.end(), value) != it->second.end();
}

}  // namespace

Result<CachedPtr> GetWithOwnWrites(const Context& ctx, OwnWrites& writes, const InformerLease& lease,
                                   const NamespacedName& key) {
  if (writes.Empty()) return lease.Get(ctx, key.namespace_, key.name);
  KUBE_TRY_VOID(lease.Readable(ctx));
  NamespacedName stored{lease.Namespaced() ? key.namespace_ : "", key.name};
  const std::string watched = lease->LastSyncResourceVersion();
  CachedPtr cached = lease->GetStore().Get(stored.namespace_, stored.name);
  CachedPtr shown = writes.Newest(lease.GVK(), stored, std::move(cached), watched);
  if (!shown) return Fail(lease.NotFound(key.name));
  return shown;
}

Result<std::vector<CachedPtr>> ListWithOwnWrites(const Context& ctx, OwnWrites& writes, const InformerLease& lease,
                                                 std::string_view namespace_, const Store::Filter& filter) {
  if (writes.Empty()) return lease.List(ctx, namespace_, filter);
  KUBE_TRY_VOID(lease.Readable(ctx));
  const std::string_view listed_namespace = lease.Namespaced() ? namespace_ : "";
  std::vector<StandIn> stand_ins = standIns(writes, lease, writes.Keys(lease.GVK(), listed_namespace));
  const Store& store = lease->GetStore();
  if (stand_ins.empty()) return store.List(listed_namespace, filter);

  // Where each stand-in goes: the list position of its key, and whether the cached object
  // there was listed. The store filters in key order, so a filter that walks the stand-ins
  // alongside finds them without copying a key of the list.
  std::vector<std::size_t> at(stand_ins.size());
  std::vector<char> listed(stand_ins.size(), 0);
  std::size_t next = 0;
  std::size_t count = 0;
  auto placing = [&](std::string_view object_namespace, std::string_view name, const CachedObject& object) {
    while (next < stand_ins.size() && compareKey(stand_ins[next].key, object_namespace, name) < 0) at[next++] = count;
    const bool keep = !filter || filter(object_namespace, name, object);
    if (next < stand_ins.size() && compareKey(stand_ins[next].key, object_namespace, name) == 0) {
      at[next] = count;
      listed[next++] = keep;  // NOLINT(bugprone-narrowing-conversions): a vector<char> of flags holds 0 or 1
    }
    if (keep) ++count;
    return keep;
  };
  std::vector<CachedPtr> placed = store.List(listed_namespace, placing);
  while (next < stand_ins.size()) at[next++] = count;

  std::vector<CachedPtr> merged;
  merged.reserve(placed.size() + stand_ins.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < stand_ins.size(); ++i) {
    StandIn& stand_in = stand_ins[i];
    while (from < at[i]) merged.push_back(std::move(placed[from++]));
    if (listed[i]) ++from;
    if (stand_in.shown && (!filter || filter(stand_in.key.namespace_, stand_in.key.name, *stand_in.shown))) {
      merged.push_back(std::move(stand_in.shown));
    }
  }
  while (from < placed.size()) merged.push_back(std::move(placed[from++]));
  return merged;
}

Result<std::vector<KeyedObject>> ListByIndexWithOwnWrites(const Context& ctx, OwnWrites& writes,
                                                          const InformerLease& lease, std::string_view index,
                                                          std::string_view value) {
  if (writes.Empty()) return lease.ListByIndex(ctx, index, value);
  KUBE_TRY_VOID(lease.Readable(ctx));
  std::vector<StandIn> stand_ins = standIns(writes, lease, writes.Keys(lease.GVK()));
  const Store& store = lease->GetStore();
  std::vector<KeyedObject> filed = KUBE_TRY(store.ByIndex(index, value));
  if (stand_ins.empty()) return filed;

  std::vector<KeyedObject> merged;
  merged.reserve(filed.size() + stand_ins.size());
  auto from = filed.begin();
  for (StandIn& stand_in : stand_ins) {
    while (from != filed.end() && from->key < stand_in.key) merged.push_back(std::move(*from++));
    if (from != filed.end() && from->key == stand_in.key) ++from;
    if (stand_in.shown && filedUnder(store, *stand_in.shown, index, value)) {
      merged.push_back({std::move(stand_in.key), std::move(stand_in.shown)});
    }
  }
  std::move(from, filed.end(), std::back_inserter(merged));
  return merged;
}

}  // namespace kube
