#pragma once

#include <string>
#include <vector>

#include "api_error.h"
#include "field_set.h"
#include "kube/core/json.h"
#include "object_fields.h"
#include "resource_type.h"

namespace kube::sim {

// Who a write is from, for metadata.managedFields.
struct FieldManagerRequest {
  std::string manager;      // the fieldManager parameter, else the User-Agent's product
  std::string apiVersion;   // the version the request was made at
  std::string subresource;  // "" for the object itself
  // Apply computed the object's managedFields itself (ServerSideApply); the store keeps them.
  bool applied = false;
};

// One entry of metadata.managedFields.
struct ManagedFieldsEntry {
  std::string manager;
  std::string operation;  // "Apply" or "Update"
  std::string apiVersion;
  std::string time;  // empty when the entry never changed the object
  std::string subresource;
  FieldSet fields;

  // The server tells managers apart by these: appliers by name (and subresource) alone,
  // updaters also by the version they wrote at.
  bool SameManager(const ManagedFieldsEntry& other) const;
};
using ManagedFields = std::vector<ManagedFieldsEntry>;

ApiResult<ManagedFields> DecodeManagedFields(const Json& list);
// Sorted as the server sorts them: appliers first, then by time, manager, version.
Json EncodeManagedFields(ManagedFields fields);

// The object's fields that managers can own: its identity and bookkeeping in metadata are
// nobody's, nor is status when written through the object (or anything else when written
// through status).
FieldValues TrackedFields(const Json& object, const ResourceType& rt, const std::string& subresource);

// Sets next's metadata.managedFields for an update (create: old is null) by request's
// manager: the fields it changed become its own and leave every other manager, removed
// fields leave everyone. `sent` is the managedFields the client sent, if any: an empty
// list (or one empty entry) clears them, other entries replace the stored ones unless the
// write is to a subresource.
void RecordUpdate(const ResourceType& rt, const Json* old, Json& next, const Json* sent,
                  const FieldManagerRequest& request);

// Keeps at most kMaxUpdateManagers update entries, as the server does after every write:
// the oldest are folded, per version, into one "ancient-changes" entry, so that an object
// written by many clients does not grow without bound.
inline constexpr std::size_t kMaxUpdateManagers = 10;
void CapUpdateManagers(ManagedFields& fields);

// The manager of a write that names none in fieldManager: the User-Agent's product name.
std::string ManagerFromUserAgent(const std::string& userAgent);

}  // namespace kube::sim
