#include "kube/cache/store.h"

#include <mutex>
#include <set>

namespace kube {

namespace {

const std::string& resourceVersionOf(const Json& obj) {
  static const std::string kEmpty;
  const Json* rv = NestedField(obj, {"metadata", "resourceVersion"});
  return rv != nullptr && rv->is_string() ? rv->get_ref<const std::string&>() : kEmpty;
}

}  // namespace

void StripForCache(Json& object) { RemoveNestedField(object, {"metadata", "managedFields"}); }

std::optional<StoreChange> Store::Upsert(ObjectPtr object) {
  std::string ns = GetNamespace(*object);
  std::string name = GetName(*object);
  std::unique_lock lock(mu_);
  auto& names = by_namespace_[ns];
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(std::move(name), object);
    ++size_;
    return StoreChange{StoreChange::Type::Added, nullptr, std::move(object)};
  }
  const auto& rv = resourceVersionOf(*object);
  if (!rv.empty() && rv == resourceVersionOf(*it->second)) return std::nullopt;
  ObjectPtr old = std::exchange(it->second, object);
  return StoreChange{StoreChange::Type::Updated, std::move(old), std::move(object)};
}

std::optional<StoreChange> Store::Remove(const ObjectPtr& last_state) {
  std::string ns = GetNamespace(*last_state);
  std::unique_lock lock(mu_);
  auto nit = by_namespace_.find(ns);
  if (nit == by_namespace_.end()) return std::nullopt;
  auto it = nit->second.find(GetName(*last_state));
  if (it == nit->second.end()) return std::nullopt;
  ObjectPtr old = std::move(it->second);
  nit->second.erase(it);
  if (nit->second.empty()) by_namespace_.erase(nit);
  --size_;
  return StoreChange{StoreChange::Type::Deleted, std::move(old), last_state};
}

std::vector<StoreChange> Store::Replace(std::vector<ObjectPtr> objects) {
  std::map<std::string, Names, std::less<>> next;
  for (auto& obj : objects) {
    std::string ns = GetNamespace(*obj);
    std::string name = GetName(*obj);
    next[ns].insert_or_assign(std::move(name), std::move(obj));
  }
  std::vector<StoreChange> changes;
  std::unique_lock lock(mu_);
  for (const auto& [ns, names] : by_namespace_) {
    auto nit = next.find(ns);
    for (const auto& [name, old] : names) {
      if (nit == next.end() || !nit->second.contains(name)) {
        changes.push_back({StoreChange::Type::Deleted, old, old});
      }
    }
  }
  std::size_t size = 0;
  for (auto& [ns, names] : next) {
    auto oit = by_namespace_.find(ns);
    for (auto& [name, obj] : names) {
      ++size;
      ObjectPtr old;
      if (oit != by_namespace_.end()) {
        if (auto it = oit->second.find(name); it != oit->second.end()) old = it->second;
      }
      if (!old) {
        changes.push_back({StoreChange::Type::Added, nullptr, obj});
      } else if (resourceVersionOf(*old) != resourceVersionOf(*obj) ||
                 resourceVersionOf(*obj).empty()) {
        changes.push_back({StoreChange::Type::Updated, old, obj});
      } else {
        obj = old;  // unchanged: keep the pointer readers may already hold
      }
    }
  }
  by_namespace_ = std::move(next);
  size_ = size;
  return changes;
}

ObjectPtr Store::Get(std::string_view namespace_, std::string_view name) const {
  std::shared_lock lock(mu_);
  auto nit = by_namespace_.find(namespace_);
  if (nit == by_namespace_.end()) return nullptr;
  auto it = nit->second.find(name);
  return it == nit->second.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Store::List(std::string_view namespace_, const Filter& filter) const {
  std::vector<ObjectPtr> out;
  std::shared_lock lock(mu_);
  auto collect = [&](const Names& names) {
    for (const auto& [name, obj] : names) {
      if (!filter || filter(*obj)) out.push_back(obj);
    }
  };
  if (namespace_.empty()) {
    out.reserve(size_);
    for (const auto& [ns, names] : by_namespace_) collect(names);
  } else if (auto nit = by_namespace_.find(namespace_); nit != by_namespace_.end()) {
    collect(nit->second);
  }
  return out;
}

std::size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return size_;
}

}  // namespace kube
