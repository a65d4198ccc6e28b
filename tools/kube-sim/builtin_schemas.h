#pragma once

#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// The fields a built-in kind's Go types declare, as a structural schema the pruner reads:
// ObjectMeta completely, and for each kind kube-sim serves its top-level fields and those
// of the parts described below them. Every subtree not described is open (anything goes,
// nothing is reported), so a field a real server accepts is never refused.
// Null for kinds without a description (custom resources among them).
const Json* BuiltinSchema(const ResourceType& rt);

// ObjectMeta's fields, for the metadata of any object.
const Json& ObjectMetaSchema();

}  // namespace kube::sim
