#include "common/decouple.h"

#include <utility>

#include "kube/client/get_by_list.h"
#include "kube/client/rest_mapper.h"
#include "kube/core/retry.h"
#include "support/managed_label.h"

namespace rulewarden::common {

namespace {

std::string keyText(const std::string& ns, const std::string& name) { return ns + "/" + name; }

// The managed object as a release finds it: from the cache, or from the server where the
// cache has not (yet) seen it. A cache that has not seen an object created a moment ago
// answers NotFound, and an object skipped here would be deleted with its intent: only the
// server can say it is gone.
kube::Status readManaged(const kube::Context& ctx, kube::Client& client, const kube::ObjectKey& key, kube::Json& obj,
                         bool fromServer) {
  if (!fromServer) {
    auto got = client.Get(ctx, key, obj);
    if (got || !kube::IsNotFound(got.error())) return got;
  }
  return kube::GetByList(ctx, client.APIReader(), key, obj);
}

// Strips owner references and the managed-object marker from one managed object.
kube::Status release(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& logger,
                     NamespacedNameObj& pair, const std::string& managedKind) {
  const std::string where = pair.NamespacedName.String();
  // An intent's text may name a namespace for an object of a cluster-scoped kind, which the
  // server stored without one: looked up under that namespace it would never be found, and
  // the garbage collector would delete it with its intent instead of leaving it released.
  const std::string ns =
      kube::StoredNamespace(ctx, client.Mapper(), kube::GetGVK(pair.Obj), pair.NamespacedName.namespace_);
  const kube::ObjectKey key{ns, pair.NamespacedName.name};
  const kube::Json empty = pair.Obj;
  bool missing = false;
  bool readFailed = false;
  bool fromServer = false;
  // The first try writes over the cache's version; one the server has changed since (or
  // replaced with a new object of the same name) is read again from the server.
  auto released = kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    pair.Obj = empty;
    if (auto got = readManaged(ctx, client, key, pair.Obj, std::exchange(fromServer, true)); !got) {
      if (!kube::IsNotFound(got.error())) {
        readFailed = true;
        return kube::Fail(kube::Wrap(std::move(got).error(), "Failed to get " + managedKind));
      }
      missing = true;
      return {};
    }
    kube::Json& obj = pair.Obj;
    obj["metadata"]["ownerReferences"] = kube::Json::array();
    support::OptionalStringMap labels;
    if (const kube::Json* present = kube::NestedField(obj, {"metadata", "labels"}); present && present->is_object()) {
      labels = kube::GetLabels(obj);
    }
    labels = support::RemoveZeltCRDTypeLabel(std::move(labels));
    if (labels) {
      obj["metadata"]["labels"] = *labels;
    }
    return client.Update(ctx, obj);
  });
  if (!released) {
    if (readFailed) return released;
    return kube::Fail(kube::Wrap(std::move(released).error(), "Failed to remove ownerReference of a " + managedKind));
  }
  if (missing) {
    logger.Info("Target " + managedKind + " not found", "NamespacedName", where);
    return {};
  }
  logger.Info("Decoupled " + managedKind, "NamespacedName", where);
  return {};
}

// How a released intent is deleted. By UID: an intent of the same name created since it was
// listed has objects of its own that were not released. Orphaning: whatever still names the
// intent as owner (an object created after the release chose what to release) loses the
// reference instead of being collected with the intent.
kube::DeleteOptions releasedIntentDelete(const kube::Json& ownedObj) {
  kube::DeleteOptions options;
  options.propagation_policy = "Orphan";
  if (std::string uid = kube::GetUID(ownedObj); !uid.empty()) {
    options.preconditions = kube::Preconditions{.uid = std::move(uid), .resource_version = std::nullopt};
  }
  return options;
}

}  // namespace

bool IsOldResource(const kube::StringMap& annotations, const std::string& clusterUID) {
  auto it = annotations.find("cluster-uid");
  return it != annotations.end() && !it->second.empty() && it->second != clusterUID;
}

kube::Status DecoupleSingleObjTemplate(const kube::Context& ctx, kube::Scheme& scheme, kube::Client& client,
                                       const kube::log::Logger& logger, const convertFunc& convert,
                                       const kube::Json& ownedObj, const std::string& ownedKind,
                                       const std::string& managedKind) {
  const std::string ns = kube::GetNamespace(ownedObj);
  const std::string name = kube::GetName(ownedObj);
  auto pairs = KUBE_TRY_WRAP(convert(ctx, scheme, client, logger, ownedObj),
                             "Failed to get NamespacedName from " + ownedKind + " " + ns + "/" + name);
  for (NamespacedNameObj& pair : pairs) KUBE_TRY_VOID(release(ctx, client, logger, pair, managedKind));
  KUBE_TRY_WRAP(client.Delete(ctx, ownedObj, releasedIntentDelete(ownedObj)), "Failed to delete " + ownedKind);
  logger.Info("Deleted " + ownedKind, "NamespacedName", keyText(ns, name));
  return {};
}

kube::Status DecoupleListKind(const kube::Context& ctx, kube::Scheme& scheme, kube::Client& client,
                              const kube::log::Logger& logger, const convertFunc& convert,
                              const kube::GroupVersionKind& listKind, const std::string& ownedKind,
                              const std::string& managedKind) {
  kube::Json list = kube::Json::object();
  kube::SetGVK(list, listKind);
  // The server's list, not the cache's: an intent created a moment ago is released too.
  KUBE_TRY_WRAP(client.APIReader().List(ctx, list), "Failed to list " + ownedKind);
  const kube::Json* items = kube::NestedField(list, {"items"});
  if (items == nullptr || !items->is_array()) return {};
  for (const kube::Json& item : *items) {
    KUBE_TRY_VOID(DecoupleSingleObjTemplate(ctx, scheme, client, logger, convert, item, ownedKind, managedKind));
  }
  return {};
}

}  // namespace rulewarden::common
