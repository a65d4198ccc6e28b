/*
 * Walks one path down a JSON tree and erases its last field if null.
 */
#include "controller/util/policy_helpers.h"

namespace rulewarden::util {

void PruneNilField(kube::Json& object, kube::FieldPath path) {
  if (path.size() == 0) return;
  kube::Json* current = &object;
  std::size_t index = 0;
  for (auto field : path) {
    if (!current->is_object()) return;
    auto it = current->find(field);
    if (it == current->end()) return;
    // For a two-field path, index 1 descends and index 2 may erase.
    if (++index == path.size()) {
      if (it->is_null()) current->erase(it);
      return;
    }
    current = &*it;
  }
}

}  // namespace rulewarden::util
