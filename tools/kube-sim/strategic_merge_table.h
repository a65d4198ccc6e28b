#pragma once

#include <string>
#include <string_view>

namespace kube::sim {

// How a strategic merge patch treats one field of a built-in type, as the Go type's
// patchStrategy and patchMergeKey tags say. A field the table does not name has no
// strategy: a map under it is merged key by key, a list is replaced whole.
struct FieldStrategy {
  bool mergeList = false;     // patchStrategy "merge" on a list
  bool replaceMap = false;    // patchStrategy "replace" on a struct or map
  std::string_view mergeKey;  // patchMergeKey; empty for lists of primitives
  std::string_view type;      // the field's (or list element's) type, for the fields below it
};

// The type name of a built-in kind's object (e.g. "Deployment"), or empty when kube-sim
// knows no strategies for it: then every map merges and every list is replaced.
std::string_view StrategicRootType(std::string_view group, std::string_view kind);

// The strategy of field `field` of type `type`, or nullptr when it has none.
const FieldStrategy* StrategicField(std::string_view type, std::string_view field);

}  // namespace kube::sim
