#include "common/decouple.h"

#include "kube/client/rest_mapper.h"
#include "support/managed_label.h"

namespace rulewarden::common {

namespace {

std::string keyText(const std::string& ns, const std::string& name) { return ns + "/" + name; }

// Strips owner references and the managed-object marker from one managed object.
kube::Status release(const kube::Context& ctx, kube::Client& client, const kube::log::Logger& logger,
                     NamespacedNameObj& pair, const std::string& managedKind) {
  const std::string where = pair.NamespacedName.String();
  // An intent's text may name a namespace for an object of a cluster-scoped kind, which the
  // server stored without one: looked up under that namespace it would never be found, and
  // the garbage collector would delete it with its intent instead of leaving it released.
  const std::string ns =
      kube::StoredNamespace(ctx, client.Mapper(), kube::GetGVK(pair.Obj), pair.NamespacedName.namespace_);
  auto got = client.Get(ctx, {ns, pair.NamespacedName.name}, pair.Obj);
  if (!got) {
    if (kube::IsNotFound(got.error())) {
      logger.Info("Target " + managedKind + " not found", "NamespacedName", where);
      return {};
    }
    return kube::Fail(kube::Wrap(std::move(got).error(), "Failed to get " + managedKind));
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
  auto updated = client.Update(ctx, obj);
  if (!updated) {
    return kube::Fail(kube::Wrap(std::move(updated).error(), "Failed to remove ownerReference of a " + managedKind));
  }
  logger.Info("Decoupled " + managedKind, "NamespacedName", where);
  return {};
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
  auto pairs = convert(ctx, scheme, client, logger, ownedObj);
  if (!pairs) {
    return kube::Fail(kube::Wrap(std::move(pairs).error(),
                                 "Failed to get NamespacedName from " + ownedKind + " " + ns + "/" + name));
  }
  for (NamespacedNameObj& pair : *pairs) KUBE_TRY_VOID(release(ctx, client, logger, pair, managedKind));
  auto deleted = client.Delete(ctx, ownedObj);
  if (!deleted) return kube::Fail(kube::Wrap(std::move(deleted).error(), "Failed to delete " + ownedKind));
  logger.Info("Deleted " + ownedKind, "NamespacedName", keyText(ns, name));
  return {};
}

kube::Status DecoupleListKind(const kube::Context& ctx, kube::Scheme& scheme, kube::Client& client,
                              const kube::log::Logger& logger, const convertFunc& convert,
                              const kube::GroupVersionKind& listKind, const std::string& ownedKind,
                              const std::string& managedKind) {
  kube::Json list = kube::Json::object();
  kube::SetGVK(list, listKind);
  auto listed = client.List(ctx, list);
  if (!listed) return kube::Fail(kube::Wrap(std::move(listed).error(), "Failed to list " + ownedKind));
  const kube::Json* items = kube::NestedField(list, {"items"});
  if (items == nullptr || !items->is_array()) return {};
  for (const kube::Json& item : *items) {
    KUBE_TRY_VOID(DecoupleSingleObjTemplate(ctx, scheme, client, logger, convert, item, ownedKind, managedKind));
  }
  return {};
}

}  // namespace rulewarden::common
