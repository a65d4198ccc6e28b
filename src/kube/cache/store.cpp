#include "kube/cache/store.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace kube {

namespace {

// An object filed twice under one value would be listed twice.
std::vector<std::string> distinct(std::vector<std::string> values) {
  // unique drops only neighbouring repeats, hence the sort: b, a, b becomes a, b.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

void StripForCache(Json& object) { RemoveNestedField(object, {"metadata", "managedFields"}); }

IndexValues Store::indexValuesLocked(const Json& dom) const {
  IndexValues values;
  for (const auto& [name, index] : indexes_) {
    // Index functions run while mu_ is held, so they must not call back into the store.
    values.emplace(name, distinct(index.function(dom)));
  }
  return values;
}

IndexValues Store::IndexValuesOf(const Json& dom) const {
  ReaderLock lock(mu_);
  return indexValuesLocked(dom);
}

void Store::completeLocked(IndexValues& values, const CachedObject& object) const {
  ObjectPtr dom;
  for (const auto& [name, index] : indexes_) {
    if (values.contains(name)) continue;
    // Decoded at most once, and only when some index has no values yet.
    if (!dom) dom = object.Object();
    values.emplace(name, distinct(index.function(*dom)));
  }
}

Store::Filings Store::fileLocked(const std::string& namespace_, const std::string& name, const Entry& entry,
                                 const IndexValues& values, const Filing* kept) {
  std::size_t kept_count = 0;
  while (kept != nullptr && kept[kept_count].index != nullptr) ++kept_count;
  std::size_t count = kept_count;
  for (const auto& [index_name, index_values] : values) {
    if (indexes_.contains(index_name)) count += index_values.size();
  }
  if (count == 0) return nullptr;
  Filings filed = std::make_unique<Filing[]>(count + 1);  // the last stays empty: the end
  std::copy(kept, kept + kept_count, filed.get());
  std::size_t next = kept_count;
  for (auto& [index_name, index] : indexes_) {
    auto it = values.find(index_name);
    if (it == values.end()) continue;
    for (const auto& value : it->second) {
      auto keys = index.keys.try_emplace(value).first;
      keys->second.insert(Filed{&namespace_, &name, &entry});
      filed[next++] = {&index, &keys->first};
    }
  }
  return filed;
}

void Store::unfileLocked(const std::string& namespace_, const std::string& name, const Filing* filed) {
  for (; filed != nullptr && filed->index != nullptr; ++filed) {
    auto keys = filed->index->keys.find(*filed->value);
    if (keys == filed->index->keys.end()) continue;
    // FiledOrder compares only namespace and name, so the element is found without its entry.
    keys->second.erase(Filed{&namespace_, &name, nullptr});
    // Dropping the value frees the string this filing points at. Callers must replace or discard
    // the filings afterwards.
    if (keys->second.empty()) filed->index->keys.erase(keys);
  }
}

std::optional<StoreChange> Store::Upsert(std::string namespace_, std::string name, CachedPtr object, const Json* dom) {
  WriterLock lock(mu_);
  IndexValues values;
  if (!indexes_.empty()) {
    if (dom != nullptr) {
      values = indexValuesLocked(*dom);
    } else {
      completeLocked(values, *object);
    }
  }
  auto nit = by_namespace_.try_emplace(std::move(namespace_)).first;
  Names& names = nit->second;
  auto it = names.find(name);
  if (it == names.end()) {
    it = names.emplace(std::move(name), Entry{object, nullptr}).first;
    it->second.filed = fileLocked(nit->first, it->first, it->second, values);
    ++size_;
    return StoreChange{StoreChange::Type::Added, nullptr, std::move(object)};
  }
  const auto& rv = object->ResourceVersion();
  if (!rv.empty() && rv == it->second.object->ResourceVersion()) return std::nullopt;
  unfileLocked(nit->first, it->first, it->second.filed.get());
  it->second.filed = fileLocked(nit->first, it->first, it->second, values);
  CachedPtr old = std::exchange(it->second.object, object);
  return StoreChange{StoreChange::Type::Updated, std::move(old), std::move(object)};
}

CachedPtr Store::Remove(std::string_view namespace_, std::string_view name) {
  WriterLock lock(mu_);
  auto nit = by_namespace_.find(namespace_);
  if (nit == by_namespace_.end()) return nullptr;
  auto it = nit->second.find(name);
  if (it == nit->second.end()) return nullptr;
  unfileLocked(nit->first, it->first, it->second.filed.get());
  CachedPtr old = std::move(it->second.object);
  nit->second.erase(it);
  if (nit->second.empty()) by_namespace_.erase(nit);
  --size_;
  return old;
}

std::vector<StoreChange> Store::Replace(std::vector<Keyed> objects) {
  std::map<std::string, Names, std::less<>> next;
  // Each new entry with its index values, filed once the new maps are in place (their
  // nodes, which the filings point into, survive the move).
  struct Pending {
    const std::string* namespace_;
    const std::string* name;
    Entry* entry;
    std::shared_ptr<const IndexValues> values;
  };
  std::vector<Pending> pending;
  bool repeated_keys = false;
  WriterLock lock(mu_);
  if (!indexes_.empty()) pending.reserve(objects.size());
  for (auto& keyed : objects) {
    auto nit = next.try_emplace(std::move(keyed.namespace_)).first;
    auto [it, inserted] = nit->second.insert_or_assign(std::move(keyed.name), Entry{std::move(keyed.object), nullptr});
    repeated_keys = repeated_keys || !inserted;
    if (indexes_.empty()) continue;
    std::shared_ptr<const IndexValues> values = std::move(keyed.indexed);
    const bool complete = values && std::all_of(indexes_.begin(), indexes_.end(),
                                                [&](const auto& index) { return values->contains(index.first); });
    if (!complete) {
      // Values computed before an index was added (or none at all): this object's own copy.
      IndexValues own = values ? *values : IndexValues{};
      completeLocked(own, *it->second.object);
      values = std::make_shared<const IndexValues>(std::move(own));
    }
    pending.push_back({&nit->first, &it->first, &it->second, std::move(values)});
  }
  objects.clear();
  std::vector<StoreChange> changes;
  for (const auto& [ns, names] : by_namespace_) {
    auto nit = next.find(ns);
    for (const auto& [name, old] : names) {
      if (nit == next.end() || !nit->second.contains(name)) {
        changes.push_back({StoreChange::Type::Deleted, old.object, nullptr});
      }
    }
  }
  std::size_t size = 0;
  for (auto& [ns, names] : next) {
    auto oit = by_namespace_.find(ns);
    for (auto& [name, entry] : names) {
      ++size;
      CachedPtr old;
      if (oit != by_namespace_.end()) {
        if (auto it = oit->second.find(name); it != oit->second.end()) old = it->second.object;
      }
      if (!old) {
        changes.push_back({StoreChange::Type::Added, nullptr, entry.object});
      } else if (old->ResourceVersion() != entry.object->ResourceVersion() || entry.object->ResourceVersion().empty()) {
        changes.push_back({StoreChange::Type::Updated, old, entry.object});
      } else {
        entry.object = old;  // unchanged: keep the object readers may already hold
      }
    }
  }
  by_namespace_ = std::move(next);
  size_ = size;
  // A relist changes any part of the store: the indexes are filed anew. A key listed twice
  // keeps its last object, so only its last values are filed.
  for (auto& [index_name, index] : indexes_) index.keys.clear();
  std::set<const Entry*> filed;
  for (auto p = pending.rbegin(); p != pending.rend(); ++p) {
    if (repeated_keys && !filed.insert(p->entry).second) continue;
    p->entry->filed = fileLocked(*p->namespace_, *p->name, *p->entry, *p->values);
  }
  return changes;
}

Status Store::AddIndex(std::string name, IndexFunc index) {
  WriterLock lock(mu_);
  if (indexes_.contains(name)) return Fail(fmt::format("indexer conflict: index {} exists already", name));
  Index& added = indexes_[name];
  added.function = std::move(index);
  for (auto& [ns, names] : by_namespace_) {
    for (auto& [object_name, entry] : names) {
      IndexValues values;
      values.emplace(name, distinct(added.function(*entry.object->Object())));
      if (values.begin()->second.empty()) continue;
      entry.filed = fileLocked(ns, object_name, entry, values, entry.filed.get());
    }
  }
  return {};
}

Result<std::vector<KeyedObject>> Store::ByIndex(std::string_view index, std::string_view value) const {
  ReaderLock lock(mu_);
  auto it = indexes_.find(index);
  if (it == indexes_.end()) return Fail(fmt::format("index with name {} does not exist", index));
  std::vector<KeyedObject> out;
  auto keys = it->second.keys.find(value);
  if (keys == it->second.keys.end()) return out;
  out.reserve(keys->second.size());
  for (const Filed& filed : keys->second) out.push_back({{*filed.namespace_, *filed.name}, filed.entry->object});
  return out;
}

CachedPtr Store::Get(std::string_view namespace_, std::string_view name) const {
  ReaderLock lock(mu_);
  auto nit = by_namespace_.find(namespace_);
  if (nit == by_namespace_.end()) return nullptr;
  auto it = nit->second.find(name);
  return it == nit->second.end() ? nullptr : it->second.object;
}

std::vector<CachedPtr> Store::List(std::string_view namespace_, const Filter& filter) const {
  std::vector<CachedPtr> out;
  ReaderLock lock(mu_);
  auto collect = [&](std::string_view ns, const Names& names) {
    for (const auto& [name, entry] : names) {
      if (!filter || filter(ns, name, *entry.object)) out.push_back(entry.object);
    }
  };
  if (namespace_.empty()) {
    out.reserve(size_);
    for (const auto& [ns, names] : by_namespace_) collect(ns, names);
  } else if (auto nit = by_namespace_.find(namespace_); nit != by_namespace_.end()) {
    collect(nit->first, nit->second);
  }
  return out;
}

std::size_t Store::Size() const {
  ReaderLock lock(mu_);
  return size_;
}

std::shared_ptr<const IndexValues> IndexValuesPool::Intern(IndexValues values) {
  // ByValue compares plain values with pooled ones, so a shared copy is made only for a new set.
  // The pool takes no lock of its own.
  if (auto it = pool_.find(values); it != pool_.end()) return *it;
  return *pool_.insert(std::make_shared<const IndexValues>(std::move(values))).first;
}

}  // namespace kube
