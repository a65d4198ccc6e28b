#pragma once

#include <string_view>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

enum class PatchType { JSONPatch, MergePatch, StrategicMergePatch, ApplyPatch };

// The patch type of a PATCH Content-Type; unknown types are refused with 415.
ApiResult<PatchType> PatchTypeFromContentType(std::string_view contentType, bool customResource);

// Applies a patch to an object. Strategic merge patch is applied as a JSON merge patch,
// which gives the same result for maps and for the lists the tools here patch whole.
ApiResult<Json> ApplyPatch(PatchType type, const Json& current, std::string_view body);

}  // namespace kube::sim
