#include "kube/client/create_or_update.h"

namespace kube {

namespace {

Status mutateKeepingKey(const MutateFunc& mutate, Json& obj) {
  const std::string name = GetName(obj);
  const std::string ns = GetNamespace(obj);
  KUBE_TRY_VOID(mutate(obj));
  if (GetName(obj) != name || GetNamespace(obj) != ns) {
    return Fail("MutateFn cannot mutate object name and/or object namespace", ErrorKind::Invalid);
  }
  return {};
}

}  // namespace

Result<std::string> CreateOrUpdate(const Context& ctx, Client& client, Json& obj, const MutateFunc& mutate) {
  const GroupVersionKind gvk = GetGVK(obj);
  // Read without a copy: the live object is only compared against, and copied once to be
  // mutated.
  auto got = client.GetShared(ctx, gvk, {GetNamespace(obj), GetName(obj)});
  if (!got) {
    if (!IsNotFound(got.error())) return Fail(std::move(got).error());
    KUBE_TRY_VOID(mutateKeepingKey(mutate, obj));
    KUBE_TRY_VOID(client.Create(ctx, obj));
    return std::string(kOperationResultCreated);
  }
  ObjectPtr existing = std::move(*got);
  // The read may drop the kind on some clients; the object keeps the one it was asked as.
  if (GetGVK(*existing) != gvk) {
    Json with_kind = *existing;
    SetGVK(with_kind, gvk);
    existing = std::make_shared<const Json>(std::move(with_kind));
  }
  Json live = *existing;
  KUBE_TRY_VOID(mutateKeepingKey(mutate, live));
  if (DeepEqual(*existing, live)) {
    obj = std::move(live);
    return std::string(kOperationResultNone);
  }
  KUBE_TRY_VOID(client.Update(ctx, live));
  obj = std::move(live);
  return std::string(kOperationResultUpdated);
}

}  // namespace kube
