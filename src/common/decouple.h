#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kube/client/client.h"
#include "kube/client/typed_client.h"
#include "kube/core/codec.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/namespaced_name.h"
#include "kube/core/object.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"

namespace rulewarden::common {

// One managed object to release: where it is, and an empty object carrying its kind
// (apiVersion and kind) into which the live object is read.
struct NamespacedNameObj {
  kube::NamespacedName NamespacedName;
  kube::Json Obj;
};

// Names the managed objects an intent (in unstructured form) would have created. Reads
// only; creates, changes and deletes nothing.
// NOLINTNEXTLINE(readability-identifier-naming): the name the decoupling is written with
using convertFunc = std::function<kube::Result<std::vector<NamespacedNameObj>>(
    const kube::Context&, kube::Scheme&, kube::Client&, const kube::log::Logger&, const kube::Json& ownedObj)>;

// A conversion that needs nothing but the intent, as a convertFunc.
inline convertFunc IntentOnly(kube::Result<std::vector<NamespacedNameObj>> (*convert)(const kube::Json& ownedObj)) {
  return [convert](const kube::Context&, kube::Scheme&, kube::Client&, const kube::log::Logger&,
                   const kube::Json& ownedObj) { return convert(ownedObj); };
}

// The object's content as an unstructured map with apiVersion and kind from the scheme.
template <kube::TypedObject T>
kube::Result<kube::Json> ToUnstructured(const T& obj, const kube::Scheme& scheme) {
  kube::GroupVersionKind gvk = KUBE_TRY(scheme.template ObjectKind<T>());
  kube::Json content = kube::Encode(obj);
  if (!content.is_object()) return kube::Fail("object does not encode to a map", kube::ErrorKind::Invalid);
  kube::SetGVK(content, gvk);
  return content;
}

// Releases every managed object of one intent (owner references and the managed-object
// marker removed) and then deletes the intent. Objects already gone are skipped; the
// intent is deleted only once all of its objects were released or found missing.
kube::Status DecoupleSingleObjTemplate(const kube::Context& ctx, kube::Scheme& scheme, kube::Client& client,
                                       const kube::log::Logger& logger, const convertFunc& convert,
                                       const kube::Json& ownedObj, const std::string& ownedKind,
                                       const std::string& managedKind);

// Decouples every intent of the given list kind, in listed order; the first error ends it.
kube::Status DecoupleListKind(const kube::Context& ctx, kube::Scheme& scheme, kube::Client& client,
                              const kube::log::Logger& logger, const convertFunc& convert,
                              const kube::GroupVersionKind& listKind, const std::string& ownedKind,
                              const std::string& managedKind);

// Decouples every intent of the kind whose (empty) list record is given.
template <kube::TypedList L>
kube::Status DecoupleTemplate(const kube::Context& ctx, kube::Scheme& scheme, kube::Client& client,
                              const kube::log::Logger& logger, const convertFunc& convert, const L& /*emptyList*/,
                              const std::string& ownedKind, const std::string& managedKind) {
  auto gvk = KUBE_TRY_WRAP(scheme.template ObjectKind<L>(), "Failed to parse GVK from OrrinOwned type " + ownedKind);
  return DecoupleListKind(ctx, scheme, client, logger, convert, gvk, ownedKind, managedKind);
}

// True when the intent's "cluster-uid" annotation names a cluster other than clusterUID
// (present, not empty, different byte for byte).
bool IsOldResource(const kube::StringMap& annotations, const std::string& clusterUID);

// Decouples the intent named by the request when it was issued for another cluster.
// Returns true when it did; false with no error when the intent is gone or belongs here.
template <kube::TypedObject T>
kube::Result<bool> DecoupleIfOldResource(const kube::Context& ctx, kube::Scheme& scheme, kube::Client& client,
                                         const kube::log::Logger& logger, const kube::NamespacedName& name, T& obj,
                                         const std::string& clusterUID, const convertFunc& convert,
                                         const std::string& ownedKind, const std::string& managedKind) {
  kube::TypedClient typed(client, scheme);
  auto got = typed.Get(ctx, {name.namespace_, name.name}, obj);
  if (!got) {
    if (kube::IsNotFound(got.error())) return false;
    return kube::Fail(std::move(got).error());
  }
  if (obj.metadata.annotations.empty()) return false;
  if (!IsOldResource(obj.metadata.annotations, clusterUID)) return false;
  kube::Json generic = KUBE_TRY(ToUnstructured(obj, scheme));
  KUBE_TRY_VOID(DecoupleSingleObjTemplate(ctx, scheme, client, logger, convert, generic, ownedKind, managedKind));
  return true;
}

}  // namespace rulewarden::common
