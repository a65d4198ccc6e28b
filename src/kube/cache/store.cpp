#include "kube/cache/store.h"

#include <mutex>

namespace kube {

void StripForCache(Json& object) { RemoveNestedField(object, {"metadata", "managedFields"}); }

std::optional<StoreChange> Store::Upsert(std::string namespace_, std::string name, CachedPtr object) {
  std::unique_lock lock(mu_);
  auto& names = by_namespace_[namespace_];
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(std::move(name), object);
    ++size_;
    return StoreChange{StoreChange::Type::Added, nullptr, std::move(object)};
  }
  const auto& rv = object->ResourceVersion();
  if (!rv.empty() && rv == it->second->ResourceVersion()) return std::nullopt;
  CachedPtr old = std::exchange(it->second, object);
  return StoreChange{StoreChange::Type::Updated, std::move(old), std::move(object)};
}

CachedPtr Store::Remove(std::string_view namespace_, std::string_view name) {
  std::unique_lock lock(mu_);
  auto nit = by_namespace_.find(namespace_);
  if (nit == by_namespace_.end()) return nullptr;
  auto it = nit->second.find(name);
  if (it == nit->second.end()) return nullptr;
  CachedPtr old = std::move(it->second);
  nit->second.erase(it);
  if (nit->second.empty()) by_namespace_.erase(nit);
  --size_;
  return old;
}

std::vector<StoreChange> Store::Replace(std::vector<Keyed> objects) {
  std::map<std::string, Names, std::less<>> next;
  for (auto& keyed : objects) {
    next[std::move(keyed.namespace_)].insert_or_assign(std::move(keyed.name), std::move(keyed.object));
  }
  objects.clear();
  std::vector<StoreChange> changes;
  std::unique_lock lock(mu_);
  for (const auto& [ns, names] : by_namespace_) {
    auto nit = next.find(ns);
    for (const auto& [name, old] : names) {
      if (nit == next.end() || !nit->second.contains(name)) {
        changes.push_back({StoreChange::Type::Deleted, old, nullptr});
      }
    }
  }
  std::size_t size = 0;
  for (auto& [ns, names] : next) {
    auto oit = by_namespace_.find(ns);
    for (auto& [name, obj] : names) {
      ++size;
      CachedPtr old;
      if (oit != by_namespace_.end()) {
        if (auto it = oit->second.find(name); it != oit->second.end()) old = it->second;
      }
      if (!old) {
        changes.push_back({StoreChange::Type::Added, nullptr, obj});
      } else if (old->ResourceVersion() != obj->ResourceVersion() || obj->ResourceVersion().empty()) {
        changes.push_back({StoreChange::Type::Updated, old, obj});
      } else {
        obj = old;  // unchanged: keep the object readers may already hold
      }
    }
  }
  by_namespace_ = std::move(next);
  size_ = size;
  return changes;
}

CachedPtr Store::Get(std::string_view namespace_, std::string_view name) const {
  std::shared_lock lock(mu_);
  auto nit = by_namespace_.find(namespace_);
  if (nit == by_namespace_.end()) return nullptr;
  auto it = nit->second.find(name);
  return it == nit->second.end() ? nullptr : it->second;
}

std::vector<CachedPtr> Store::List(std::string_view namespace_, const Filter& filter) const {
  std::vector<CachedPtr> out;
  std::shared_lock lock(mu_);
  auto collect = [&](std::string_view ns, const Names& names) {
    for (const auto& [name, obj] : names) {
      if (!filter || filter(ns, name, *obj)) out.push_back(obj);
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
