#include "kube/cache/store.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace kube {

namespace {

// An object filed twice under one value would be listed twice.
std::vector<std::string> distinct(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

std::unique_ptr<IndexValues> Store::boxed(IndexValues values) {
  if (values.empty()) return nullptr;
  return std::make_unique<IndexValues>(std::move(values));
}

const IndexValues& Store::valuesOf(const Entry& entry) {
  static const IndexValues kNone;
  return entry.indexed ? *entry.indexed : kNone;
}

void StripForCache(Json& object) { RemoveNestedField(object, {"metadata", "managedFields"}); }

IndexValues Store::indexValuesLocked(const Json& dom) const {
  IndexValues values;
  for (const auto& [name, index] : indexes_) {
    values.emplace(name, distinct(index.function(dom)));
  }
  return values;
}

IndexValues Store::IndexValuesOf(const Json& dom) const {
  std::shared_lock lock(mu_);
  return indexValuesLocked(dom);
}

void Store::completeLocked(IndexValues& values, const CachedObject& object) const {
  ObjectPtr dom;
  for (const auto& [name, index] : indexes_) {
    if (values.contains(name)) continue;
    if (!dom) dom = object.Object();
    values.emplace(name, distinct(index.function(*dom)));
  }
}

void Store::fileLocked(const std::string& namespace_, const std::string& name, const IndexValues& values) {
  for (auto& [index_name, index] : indexes_) {
    auto it = values.find(index_name);
    if (it == values.end()) continue;
    for (const auto& value : it->second) index.keys[value].emplace(namespace_, name);
  }
}

void Store::unfileLocked(const std::string& namespace_, const std::string& name, const IndexValues& values) {
  for (auto& [index_name, index] : indexes_) {
    auto it = values.find(index_name);
    if (it == values.end()) continue;
    for (const auto& value : it->second) {
      auto keys = index.keys.find(value);
      if (keys == index.keys.end()) continue;
      keys->second.erase(Key(namespace_, name));
      if (keys->second.empty()) index.keys.erase(keys);
    }
  }
}

std::optional<StoreChange> Store::Upsert(std::string namespace_, std::string name, CachedPtr object, const Json* dom) {
  std::unique_lock lock(mu_);
  IndexValues values;
  if (!indexes_.empty()) {
    if (dom != nullptr) {
      values = indexValuesLocked(*dom);
    } else {
      completeLocked(values, *object);
    }
  }
  auto& names = by_namespace_[namespace_];
  auto it = names.find(name);
  if (it == names.end()) {
    fileLocked(namespace_, name, values);
    names.emplace(std::move(name), Entry{object, boxed(std::move(values))});
    ++size_;
    return StoreChange{StoreChange::Type::Added, nullptr, std::move(object)};
  }
  const auto& rv = object->ResourceVersion();
  if (!rv.empty() && rv == it->second.object->ResourceVersion()) return std::nullopt;
  unfileLocked(namespace_, name, valuesOf(it->second));
  fileLocked(namespace_, name, values);
  it->second.indexed = boxed(std::move(values));
  CachedPtr old = std::exchange(it->second.object, object);
  return StoreChange{StoreChange::Type::Updated, std::move(old), std::move(object)};
}

CachedPtr Store::Remove(std::string_view namespace_, std::string_view name) {
  std::unique_lock lock(mu_);
  auto nit = by_namespace_.find(namespace_);
  if (nit == by_namespace_.end()) return nullptr;
  auto it = nit->second.find(name);
  if (it == nit->second.end()) return nullptr;
  unfileLocked(nit->first, it->first, valuesOf(it->second));
  CachedPtr old = std::move(it->second.object);
  nit->second.erase(it);
  if (nit->second.empty()) by_namespace_.erase(nit);
  --size_;
  return old;
}

std::vector<StoreChange> Store::Replace(std::vector<Keyed> objects) {
  std::map<std::string, Names, std::less<>> next;
  std::unique_lock lock(mu_);
  for (auto& keyed : objects) {
    IndexValues values = keyed.indexed ? std::move(*keyed.indexed) : IndexValues{};
    completeLocked(values, *keyed.object);
    next[std::move(keyed.namespace_)].insert_or_assign(std::move(keyed.name),
                                                       Entry{std::move(keyed.object), boxed(std::move(values))});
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
  // A relist changes any part of the store: the indexes are filed anew.
  for (auto& [index_name, index] : indexes_) index.keys.clear();
  for (const auto& [ns, names] : by_namespace_) {
    for (const auto& [name, entry] : names) fileLocked(ns, name, valuesOf(entry));
  }
  return changes;
}

Status Store::AddIndex(std::string name, IndexFunc index) {
  std::unique_lock lock(mu_);
  if (indexes_.contains(name)) return Fail(fmt::format("indexer conflict: index {} exists already", name));
  Index& added = indexes_[name];
  added.function = std::move(index);
  for (auto& [ns, names] : by_namespace_) {
    for (auto& [object_name, entry] : names) {
      if (!entry.indexed) entry.indexed = std::make_unique<IndexValues>();
      completeLocked(*entry.indexed, *entry.object);
      for (const auto& value : (*entry.indexed)[name]) added.keys[value].emplace(ns, object_name);
    }
  }
  return {};
}

Result<std::vector<KeyedObject>> Store::ByIndex(std::string_view index, std::string_view value) const {
  std::shared_lock lock(mu_);
  auto it = indexes_.find(index);
  if (it == indexes_.end()) return Fail(fmt::format("index with name {} does not exist", index));
  std::vector<KeyedObject> out;
  auto keys = it->second.keys.find(value);
  if (keys == it->second.keys.end()) return out;
  out.reserve(keys->second.size());
  for (const auto& [ns, name] : keys->second) {
    auto nit = by_namespace_.find(ns);
    if (nit == by_namespace_.end()) continue;
    if (auto found = nit->second.find(name); found != nit->second.end()) out.push_back({{ns, name}, found->second.object});
  }
  return out;
}

CachedPtr Store::Get(std::string_view namespace_, std::string_view name) const {
  std::shared_lock lock(mu_);
  auto nit = by_namespace_.find(namespace_);
  if (nit == by_namespace_.end()) return nullptr;
  auto it = nit->second.find(name);
  return it == nit->second.end() ? nullptr : it->second.object;
}

std::vector<CachedPtr> Store::List(std::string_view namespace_, const Filter& filter) const {
  std::vector<CachedPtr> out;
  std::shared_lock lock(mu_);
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
  std::shared_lock lock(mu_);
  return size_;
}

}  // namespace kube
