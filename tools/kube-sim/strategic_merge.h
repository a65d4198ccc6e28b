#pragma once

#include <string_view>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// Patches deeper than this are refused before they are parsed: the merge recurses along
// the patch, so this bounds its stack.
inline constexpr int kMaxStrategicPatchDepth = 512;

// Applies a strategic merge patch (a decoded JSON object) to an object whose type in the
// strategy table is rootType, as the API server does for built-in kinds: lists with a merge
// strategy are merged by their merge key (or as sets of primitives), other lists replaced,
// maps merged, null deletes, and the directives $patch, $retainKeys, $setElementOrder/<list>
// and $deleteFromPrimitiveList/<list> are obeyed and never stored. Refusals carry the
// server's codes and texts.
ApiResult<Json> StrategicMergePatch(const Json& original, const Json& patch, std::string_view rootType);

}  // namespace kube::sim
