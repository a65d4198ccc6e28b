#pragma once

#include "api_error.h"
#include "kube/core/json.h"
#include "managed_fields.h"
#include "resource_type.h"

namespace kube::sim {

// Server-side apply of config (a decoded apply patch) by request.manager to live (null when
// the object does not exist yet), as the API server's field manager does it: config is
// merged into live along the kind's structure, fields this manager applied before and no
// longer applies are removed unless another manager owns them, and a change to a field
// another manager owns is a 409 conflict unless force takes it over. The result carries
// its new metadata.managedFields.
ApiResult<Json> ServerSideApply(const ResourceType& rt, const Json* live, const Json& config,
                                const FieldManagerRequest& request, bool force);

}  // namespace kube::sim
