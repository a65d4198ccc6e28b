#pragma once

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// Reads one object by a list narrowed to its name (fieldSelector metadata.name). A role
// that lists and watches a kind can read one object this way without the `get` right. obj
// names the kind (apiVersion and kind) and receives the object; NotFound when the list
// holds none.
Status GetByList(const Context& ctx, Reader& reader, const ObjectKey& key, Json& obj);

}  // namespace kube
