#pragma once

#include "kube/core/json.h"

namespace rulewarden::util {

// Removes the field at the end of path when it is present and null. Intermediate fields
// that are absent or not maps end the walk without a change; an empty path does nothing.
void PruneNilField(kube::Json& object, kube::FieldPath path);

}  // namespace rulewarden::util
