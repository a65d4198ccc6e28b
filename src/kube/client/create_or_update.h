#pragma once

#include <functional>
#include <string>

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// What CreateOrUpdate did to the object.
inline constexpr char kOperationResultCreated[] = "created";
inline constexpr char kOperationResultUpdated[] = "updated";
inline constexpr char kOperationResultNone[] = "unchanged";

// Brings one object to the state the mutation gives it. obj names the object (its kind,
// name and namespace); the live copy is read into it, or, when there is none, obj is left
// as given. The mutation then edits obj in place. A missing object is created, an object
// the mutation changed (by DeepEqual) is updated, and an unchanged one is not written.
// On success obj holds what the server answered (or the live copy when nothing was written).
// The mutation may not change the name or namespace.
using MutateFunc = std::function<Status(Json& obj)>;
Result<std::string> CreateOrUpdate(const Context& ctx, Client& client, Json& obj, const MutateFunc& mutate);

}  // namespace kube
