#pragma once

#include <string_view>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

enum class PatchType { JSONPatch, MergePatch, StrategicMergePatch, ApplyPatch };

// The patch type of a PATCH Content-Type; unknown types are refused with 415.
ApiResult<PatchType> PatchTypeFromContentType(std::string_view contentType, bool customResource);

// Applies a patch to an object. A strategic merge patch takes the strategies of the
// object's kind (from its apiVersion and kind); custom resources never get here, as
// PatchTypeFromContentType refuses the type for them.
// An apply patch is merged here as it would be with no other field manager; the server
// applies through ServerSideApply, which also owns fields and finds conflicts.
ApiResult<Json> ApplyPatch(PatchType type, const Json& current, std::string_view body);

}  // namespace kube::sim
