#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "kube/core/json.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// The registry of kinds a process knows: typed C++ records mapped to their group, version
// and kind, and kinds known only in unstructured form (another project's custom resources,
// built-in kinds the process handles as JSON). The client asks it for the kind of a typed
// record; the cache and the controllers ask whether a kind is known.
//
// Registration happens at start-up; afterwards the scheme is only read, from any thread.
// Reads and writes are locked anyway, so a late registration is safe too.
class Scheme {
 public:
  explicit Scheme(std::string name = "kube");
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  const std::string& Name() const { return name_; }

  // Registers T as gv/kind and TList as gv/kind+"List", and records the group version.
  // Registering the same type again is harmless; another type under a taken kind fails.
  template <TypedObject T, TypedList TList>
  Status AddKnownTypes(const GroupVersion& gv, std::string kind) {
    GroupVersionKind item{gv.group, gv.version, kind};
    GroupVersionKind list{gv.group, gv.version, kind + "List"};
    if (auto s = addKnownType(typeid(T), typeName<T>(), item); !s) return s;
    return addKnownType(typeid(TList), typeName<TList>(), list);
  }

  // Registers a kind without a typed record.
  Status AddKnownGVK(const GroupVersionKind& gvk);

  // Records that a group version exists, with the platform's common kinds (list options,
  // watch events, status) that every served group version carries.
  Status AddGroupVersion(const GroupVersion& gv);

  // The kind a typed record is registered as (the first one, when there are several).
  template <class T>
  Result<GroupVersionKind> ObjectKind() const {
    return objectKind(typeid(T), typeName<T>());
  }

  bool Recognizes(const GroupVersionKind& gvk) const;
  bool IsGroupVersionRegistered(const GroupVersion& gv) const;
  // The typed record registered for gvk; absent for unknown and unstructured-only kinds.
  std::optional<std::type_index> TypeFor(const GroupVersionKind& gvk) const;
  // Every known kind, in the order of registration.
  std::vector<GroupVersionKind> AllKnownKinds() const;

 private:
  template <class T>
  static std::string typeName() {
    return demangle(typeid(T).name());
  }
  static std::string demangle(const char* mangled);

  Status addKnownType(std::type_index type, const std::string& type_name, const GroupVersionKind& gvk);
  Result<GroupVersionKind> objectKind(std::type_index type, const std::string& type_name) const;

  std::string name_;
  mutable SharedMutex mutex_;
  std::vector<GroupVersionKind> kinds_ KUBE_GUARDED_BY(mutex_);  // registration order
  std::map<GroupVersionKind, std::optional<std::type_index>> kind_to_type_ KUBE_GUARDED_BY(mutex_);
  std::map<std::type_index, std::vector<GroupVersionKind>> type_to_kinds_ KUBE_GUARDED_BY(mutex_);
  std::map<std::type_index, std::string> type_names_ KUBE_GUARDED_BY(mutex_);
  std::set<GroupVersion> group_versions_ KUBE_GUARDED_BY(mutex_);
};

// An ordered list of registration steps, run against a scheme in order; the first failing
// step ends the run and its error is returned unchanged.
class SchemeBuilder {
 public:
  using Step = std::function<Status(Scheme&)>;

  SchemeBuilder() = default;
  SchemeBuilder(std::initializer_list<Step> steps) : steps_(steps) {}

  void Register(Step step) { steps_.push_back(std::move(step)); }
  Status AddToScheme(Scheme& scheme) const;
  std::size_t Size() const { return steps_.size(); }

 private:
  std::vector<Step> steps_;
};

}  // namespace kube
