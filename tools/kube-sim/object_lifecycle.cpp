/*
 * Reads the deletion state out of an object's JSON metadata, taking absent fields as no finalizers
 * and no deletion under way, and words the conflict for a UID mismatch.
 */
#include "object_lifecycle.h"

#include <fmt/format.h>

namespace kube::sim {

std::vector<std::string> FinalizersOf(const Json& obj) {
  std::vector<std::string> out;
  if (const Json* f = NestedField(obj, {"metadata", "finalizers"}); f && f->is_array()) {
    for (const auto& s : *f) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

bool BeingDeleted(const Json& obj) {
  const Json* t = NestedField(obj, {"metadata", "deletionTimestamp"});
  // An explicit null counts as unset; any other value, even an empty string, marks the object.
  return t != nullptr && !t->is_null();
}

bool IsNamespaces(const ResourceType& rt) { return rt.group.empty() && rt.plural == "namespaces"; }

std::string UIDPreconditionFailed(const std::string& precondition, const std::string& stored) {
  return fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}", precondition, stored);
}

}  // namespace kube::sim
