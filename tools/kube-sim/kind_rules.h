#pragma once

#include "api_error.h"
#include "kube/core/json.h"
#include "resource_type.h"

namespace kube::sim {

// Per-kind rules of the real registry strategies that the generic store does not know:
// defaults on create, fields kept across updates, canonical quantities, CRD status.
ApiStatus PrepareCreate(const ResourceType& rt, Json& obj);
ApiStatus PrepareUpdate(const ResourceType& rt, Json& obj, const Json& old, bool statusOnly);
// Whether something besides metadata.finalizers still holds a deleted object (a namespace's
// spec.finalizers).
bool HasKindFinalizers(const ResourceType& rt, const Json& obj);
// Records in next's managedFields what the server's own controllers wrote into it during
// a write of the object itself (old: null on create): a CRD's accepted names and conditions, which the
// apiextensions controllers inside kube-apiserver write through the status subresource.
void RecordKindControllerWrites(const ResourceType& rt, const Json* old, Json& next);
// What a deletion marks besides deletionTimestamp (a namespace's Terminating phase).
void MarkDeleting(const ResourceType& rt, Json& obj);

inline constexpr std::string_view kCRDCleanupFinalizer = "customresourcecleanup.apiextensions.k8s.io";

}  // namespace kube::sim
