/*
 * Keeps the registry of kinds in several indexes: kind to type, type to kinds, type to name, the
 * group versions and the registration order. Each registration validates its input before locking,
 * then updates the indexes it touches under one writer lock, so readers never see them half
 * updated. Lookups take the shared lock and return copies. A builder runs its steps against such a
 * registry in order.
 */
#include "kube/core/scheme.h"

#include <mutex>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

namespace kube {

Scheme::Scheme(std::string name) : name_(std::move(name)) {}

std::string Scheme::demangle(const char* mangled) { return boost::core::demangle(mangled); }

// The type name serves error messages only; identity rests on the type_index. An empty group is
// accepted, as the core API group has none.
Status Scheme::addKnownType(std::type_index type, const std::string& type_name, const GroupVersionKind& gvk) {
  if (gvk.version.empty() || gvk.kind.empty()) {
    return Fail(Error(fmt::format("version and kind are required when registering {} ({})", type_name, gvk.String()),
                      ErrorKind::Invalid));
  }
  WriterLock lock(mutex_);
  auto it = kind_to_type_.find(gvk);
  // An entry without a type came from AddKnownGVK and may still gain one here; it keeps its
  // original place in kinds_.
  if (it != kind_to_type_.end() && it->second.has_value()) {
    // Returning early keeps type_to_kinds_ free of duplicates when a registration is repeated.
    if (*it->second == type) return {};
    return Fail(Error(fmt::format("double registration of different types for {}: old={}, new={} in scheme \"{}\"",
                                  gvk.String(), type_names_.at(*it->second), type_name, name_),
                      ErrorKind::Invalid));
  }
  if (it == kind_to_type_.end()) kinds_.push_back(gvk);
  kind_to_type_[gvk] = type;
  // Order matters: objectKind answers with the first kind appended for a type.
  type_to_kinds_[type].push_back(gvk);
  type_names_.emplace(type, type_name);
  group_versions_.insert(gvk.GV());
  return {};
}

Status Scheme::AddKnownGVK(const GroupVersionKind& gvk) {
  if (gvk.version.empty() || gvk.kind.empty()) {
    return Fail(
        Error(fmt::format("version and kind are required when registering {}", gvk.String()), ErrorKind::Invalid));
  }
  WriterLock lock(mutex_);
  // emplace leaves an existing entry alone, so a kind that already has a type keeps it.
  if (kind_to_type_.emplace(gvk, std::nullopt).second) kinds_.push_back(gvk);
  group_versions_.insert(gvk.GV());
  return {};
}

Status Scheme::AddGroupVersion(const GroupVersion& gv) {
  if (gv.version.empty()) {
    return Fail(Error(fmt::format("version is required when registering group \"{}\"", gv.group), ErrorKind::Invalid));
  }
  WriterLock lock(mutex_);
  group_versions_.insert(gv);
  return {};
}

Result<GroupVersionKind> Scheme::objectKind(std::type_index type, const std::string& type_name) const {
  ReaderLock lock(mutex_);
  auto it = type_to_kinds_.find(type);
  if (it == type_to_kinds_.end() || it->second.empty()) {
    return Fail(Error(fmt::format("no kind is registered for the type {} in scheme \"{}\"", type_name, name_)));
  }
  return it->second.front();
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  ReaderLock lock(mutex_);
  return kind_to_type_.contains(gvk);
}

bool Scheme::IsGroupVersionRegistered(const GroupVersion& gv) const {
  ReaderLock lock(mutex_);
  return group_versions_.contains(gv);
}

std::optional<std::type_index> Scheme::TypeFor(const GroupVersionKind& gvk) const {
  ReaderLock lock(mutex_);
  auto it = kind_to_type_.find(gvk);
  if (it == kind_to_type_.end()) return std::nullopt;
  // Empty also for a kind registered without a type; Recognizes tells that apart from an unknown
  // kind.
  return it->second;
}

std::vector<GroupVersionKind> Scheme::AllKnownKinds() const {
  ReaderLock lock(mutex_);
  // The copy is made while the lock is held, so later registrations do not disturb the caller's
  // list.
  return kinds_;
}

Status SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const auto& step : steps_) {
    // Nothing is rolled back: registrations made by earlier steps stay in the scheme after a
    // failure.
    if (auto s = step(scheme); !s) return s;
  }
  return {};
}

}  // namespace kube
