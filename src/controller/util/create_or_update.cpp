#include "controller/util/create_or_update.h"

#include "apis/domain.h"
#include "controller/util/controller_on_server.h"
#include "controller/util/written_objects.h"
#include "kube/client/controller_reference.h"
#include "kube/client/create_or_update.h"
#include "kube/core/retry.h"

namespace rulewarden::util {

namespace {

// Replaces metadata.<field> by the desired one as a whole, or removes it when the desired
// object has none.
kube::Status copyMetadataField(const kube::Json& desired, kube::Json& actual, std::string_view field) {
  const kube::Json* value = kube::NestedField(desired, {"metadata", field});
  if (value == nullptr || value->is_null()) {
    kube::RemoveNestedField(actual, {"metadata", field});
    return {};
  }
  KUBE_TRY_WRAP(kube::SetNestedField(actual, *value, {"metadata", field}),
                "setting field metadata." + std::string(field));
  return {};
}

kube::Status mutate(const kube::Json& desired, kube::Json& actual) {
  KUBE_TRY_VOID(copyMetadataField(desired, actual, "labels"));
  KUBE_TRY_VOID(copyMetadataField(desired, actual, "annotations"));
  KUBE_TRY_VOID(copyMetadataField(desired, actual, "ownerReferences"));
  if (!desired.is_object()) return {};
  for (const auto& [field, value] : desired.items()) {
    if (field == "metadata" || field == "status") continue;
    KUBE_TRY_WRAP(kube::SetNestedField(actual, value, {field}), "setting field " + field);
  }
  return {};
}

// True when mutate would leave `live` exactly as it is, decided without copying it: most
// reconciles find their object in place, and the copy and compare of the full path cost
// more than the rest of such a reconcile. Anything unusual (metadata that is no map) says
// false and leaves the decision to the full path.
bool mutateKeeps(const kube::Json& desired, const kube::Json& live) {
  if (!desired.is_object() || !live.is_object()) return false;
  auto meta = live.find("metadata");
  if (meta == live.end() || !meta->is_object()) return false;
  for (const char* field : {"labels", "annotations", "ownerReferences"}) {
    const kube::Json* want = kube::NestedField(desired, {"metadata", field});
    auto have = meta->find(field);
    if (want == nullptr || want->is_null()) {
      if (have != meta->end()) return false;
    } else if (have == meta->end() || !kube::DeepEqual(*want, *have)) {
      return false;
    }
  }
  for (const auto& [field, value] : desired.items()) {
    if (field == "metadata" || field == "status") continue;
    auto have = live.find(field);
    if (have == live.end() || !kube::DeepEqual(value, *have)) return false;
  }
  return true;
}

// An object that another intent controls, while that intent exists, stays with it: taking
// it over would make the two intents rewrite it in turn for as long as both exist. A
// controller reference to an intent that is gone (also one deleted and re-created under
// the same name, which the UID tells) or to this object's own intent is no obstacle, nor is
// a controller that is not an intent.
kube::Status checkNotControlledByAnotherIntent(const kube::Context& ctx, kube::Client& client,
                                               const kube::Json& desired, const kube::Json& live) {
  const kube::Json* current = kube::ControllerOf(live);
  if (current == nullptr) return {};
  if (const kube::Json* wanted = kube::ControllerOf(desired)) {
    const kube::OwnerIdentity owner{kube::NestedStringOr(*wanted, {"apiVersion"}),
                                    kube::NestedStringOr(*wanted, {"kind"}), kube::NestedStringOr(*wanted, {"name"}),
                                    ""};
    if (kube::RefersTo(*current, owner)) return {};
  }
  auto gv = kube::ParseGroupVersion(kube::NestedStringOr(*current, {"apiVersion"}));
  if (!gv || gv->group != apis::kIntentsGroup) return {};
  // Intents are cluster-scoped, whatever the scope of the objects they control.
  const kube::GroupVersionKind owner_kind{gv->group, gv->version, kube::NestedStringOr(*current, {"kind"})};
  auto owner = client.GetShared(ctx, owner_kind, {"", kube::NestedStringOr(*current, {"name"})});
  if (!owner) {
    if (kube::IsNotFound(owner.error())) return {};
    return kube::Fail(kube::Wrap(std::move(owner).error(), "reading the controlling " + owner_kind.kind));
  }
  if (kube::GetUID(**owner) != kube::NestedStringOr(*current, {"uid"})) return {};
  return kube::Fail(kube::AlreadyOwnedError(live, *current));
}

}  // namespace

CreateOrUpdateResult CreateOrUpdate(kube::Json& desired, kube::Client& client) {
  const kube::Context ctx = kube::Context::Background();
  std::string operation;
  kube::Json written;
  auto status = kube::RetryOnConflict(ctx, kube::DefaultRetry, [&]() -> kube::Status {
    auto live = client.GetShared(ctx, kube::GetGVK(desired), {kube::GetNamespace(desired), kube::GetName(desired)});
    if (live && (mutateKeeps(desired, **live) || SharedWrittenObjects().Unchanged(desired, **live))) {
      operation = kube::kOperationResultNone;
      return {};
    }
    if (live) KUBE_TRY_VOID(checkNotControlledByAnotherIntent(ctx, client, desired, **live));
    if (!live && kube::IsNotFound(live.error())) KUBE_TRY_VOID(ConfirmControllerOnServer(ctx, client, desired));
    kube::Json actual = kube::Json::object();
    kube::SetGVK(actual, kube::GetGVK(desired));
    actual["metadata"] = {{"name", kube::GetName(desired)}};
    if (const std::string ns = kube::GetNamespace(desired); !ns.empty()) actual["metadata"]["namespace"] = ns;
    auto result = kube::CreateOrUpdate(ctx, client, actual, [&](kube::Json& obj) { return mutate(desired, obj); });
    if (!result) {
      operation.clear();
      return kube::Fail(std::move(result).error());
    }
    operation = *result;
    written = std::move(actual);
    return {};
  });
  if (status && (operation == kube::kOperationResultCreated || operation == kube::kOperationResultUpdated)) {
    SharedWrittenObjects().Remember(desired, written);
    desired = std::move(written);
  }
  return {operation, std::move(status)};
}

}  // namespace rulewarden::util
