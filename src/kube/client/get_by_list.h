#pragma once

#include "kube/client/client.h"
#include "kube/core/codec.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"

namespace kube {

// Reads one object by a list narrowed to its name (fieldSelector metadata.name). A role
// that lists and watches a kind can read one object this way without the `get` right. obj
// names the kind (apiVersion and kind) and receives the object; NotFound when the list
// holds none.
Status GetByList(const Context& ctx, Reader& reader, const ObjectKey& key, Json& obj);

// As above, for a typed record of the scheme; the record is left unchanged on failure.
template <TypedObject T>
Status GetByList(const Context& ctx, Reader& reader, const Scheme& scheme, const ObjectKey& key, T& obj) {
  Json found = Json::object();
  SetGVK(found, KUBE_TRY(scheme.template ObjectKind<T>()));
  KUBE_TRY_VOID(GetByList(ctx, reader, key, found));
  obj = KUBE_TRY(Decode<T>(found));
  return {};
}

}  // namespace kube
