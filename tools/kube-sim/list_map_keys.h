#pragma once

#include <span>
#include <string_view>

namespace kube::sim {

// One key field of an associative list, and the value the schema defaults it to (empty:
// none), which stands in for the field where an item leaves it out.
struct ListMapKey {
  std::string_view name;
  std::string_view byDefault;
};

// The keys of a built-in list whose schema (x-kubernetes-list-type: map) keys it otherwise
// than its patchMergeKey does, or an empty span when the schema says nothing of its own:
// then the server's structured schema falls back to the patch tags, and so does kube-sim.
// Strategic merge patch never looks here; it keeps to the one-key patchMergeKey.
std::span<const ListMapKey> BuiltinListMapKeys(std::string_view type, std::string_view field);

}  // namespace kube::sim
