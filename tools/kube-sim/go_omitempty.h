#pragma once

#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// What a built-in object looks like after the API server has decoded it into its Go type
// and encoded it again: a map, list or string field tagged omitempty is gone when empty
// ("labels": {}, "finalizers": [], "caBundle": ""), and a list the type always writes is
// null where the client left it out ("rules": null for a ClusterRole without rules).
// Structs stay even when empty, since the encoder never omits one. A reconciler that
// compares its desired object with the live one sees the same difference here as on a
// real cluster. Custom resources keep their JSON as sent but for their metadata, which the
// apiextensions server also round-trips through ObjectMeta; values of the wrong JSON type
// are left for validation to name.
void DropOmittedEmptyFields(const ResourceType& rt, Json& obj);

}  // namespace kube::sim
