/*
 * Answers reads from informer stores overlaid with this client's own recent writes, and sends
 * writes through the direct client. Each read first gets the kind's lease, taking one if none is
 * held, and keeps it until the read ends. After a write succeeds, its effect is recorded in
 * own_writes_, which later reads consult. The mutex covers only the lease map and is not held
 * across informer starts, stops or API calls.
 */
#include "kube/cache/cached_client.h"

#include "kube/cache/own_writes_reads.h"
#include "kube/core/labels.h"

namespace kube {

CachedClient::CachedClient(InformerCache& cache, std::shared_ptr<Client> direct)
    : cache_(cache), direct_(std::move(direct)) {
  // The listener captures this, so the client must not move or go away while the registration
  // lives.
  unwatching_ = cache_.AddUnwatchListener([this](const GroupVersionKind& gvk) { ReleaseInformer(gvk); });
}

Result<CachedClient::LeasePtr> CachedClient::leaseFor(const GroupVersionKind& gvk) {
  if (LeasePtr held = heldLease(gvk)) return held;
  // No informer is created for a read the cache could not serve anyway.
  KUBE_TRY_VOID(cache_.Readable());
  // Acquired without mu_, and declared before the lock below so that a losing lease is destroyed
  // after the mutex is released.
  auto lease = std::make_shared<const InformerLease>(KUBE_TRY(cache_.AcquireInformer(gvk)));
  MutexLock lock(mu_);
  // A reader that raced this one may have taken a lease first; this one goes again, once
  // the lock is released.
  return leases_.try_emplace(gvk, lease).first->second;
}

CachedClient::LeasePtr CachedClient::heldLease(const GroupVersionKind& gvk) {
  MutexLock lock(mu_);
  auto it = leases_.find(gvk);
  return it == leases_.end() ? nullptr : it->second;
}

void CachedClient::ReleaseInformer(const GroupVersionKind& gvk) {
  LeasePtr released;
  {
    MutexLock lock(mu_);
    auto it = leases_.find(gvk);
    if (it == leases_.end()) return;
    // Moved out before the erase, so that erasing destroys only an empty pointer and the lease
    // itself outlives the lock.
    released = std::move(it->second);
    leases_.erase(it);
  }
  // Dropped here, outside the lock, unless a read still holds it: stopping the informer
  // joins its thread.
}

Result<CachedPtr> CachedClient::lookup(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) {
  LeasePtr lease = KUBE_TRY(leaseFor(gvk));
  return GetWithOwnWrites(ctx, own_writes_, *lease, key);
}

Result<ObjectPtr> CachedClient::GetShared(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) {
  // Passing true keeps a fresh decode among the recent ones, as a single object is likely to be
  // read again soon.
  return KUBE_TRY(lookup(ctx, gvk, key))->Object(true);
}

Status CachedClient::Get(const Context& ctx, const ObjectKey& key, Json& obj) {
  // On entry obj must carry its apiVersion and kind, which choose the informer. It is overwritten
  // only on success, with a private copy.
  obj = KUBE_TRY(lookup(ctx, GetGVK(obj), key))->Copy();
  return {};
}

Result<std::vector<CachedPtr>> CachedClient::ListShared(const Context& ctx, const GroupVersionKind& gvk,
                                                        const ListOptions& options) {
  // Both selectors are parsed before a lease is taken, so a malformed one fails without starting
  // an informer.
  auto labels = KUBE_TRY(Selector::Parse(options.label_selector));
  auto fields = KUBE_TRY(FieldSelector::Parse(options.field_selector));
  Store::Filter filter;
  if (!labels.Empty() || !fields.Empty()) {
    filter = [labels = std::move(labels), fields = std::move(fields)](std::string_view ns, std::string_view name,
                                                                      const CachedObject& obj) {
      // Labels are held beside the encoded object, and the field selector is given only name and
      // namespace, so filtering decodes nothing.
      return labels.Matches(obj.Labels()) && fields.Matches(name, ns);
    };
  }
  LeasePtr lease = KUBE_TRY(leaseFor(ItemKindOfList(gvk)));
  return ListWithOwnWrites(ctx, own_writes_, *lease, options.namespace_name, filter);
}

Result<std::vector<KeyedObject>> CachedClient::ListByIndex(const Context& ctx, const GroupVersionKind& gvk,
                                                           std::string_view index, std::string_view value) {
  LeasePtr lease = KUBE_TRY(leaseFor(ItemKindOfList(gvk)));
  return ListByIndexWithOwnWrites(ctx, own_writes_, *lease, index, value);
}

Status CachedClient::List(const Context& ctx, Json& list, const ListOptions& options) {
  // Read first, because list is replaced below. A failed read leaves the caller's list as it was.
  GroupVersionKind gvk = GetGVK(list);
  auto objects = KUBE_TRY(ListShared(ctx, gvk, options));
  Json items = Json::array();
  items.get_ref<Json::array_t&>().reserve(objects.size());
  for (const auto& object : objects) items.push_back(object->Copy());
  list = Json::object();
  SetGVK(list, ListKindOf(ItemKindOfList(gvk)));
  // The metadata stays empty, so the result carries no resourceVersion from which a watch could
  // start.
  list["metadata"] = Json::object();
  list["items"] = std::move(items);
  return {};
}

template <typename Write>
Status CachedClient::keepAnswer(Json& o, bool dry_run, Write&& write) {
  // Taken before the write, which overwrites o with the server's answer. If o goes in at version
  // "41" and comes back at "42", Updated gets "41" as the replaced version and the object at "42".
  const std::string replaced = GetResourceVersion(o);
  KUBE_TRY_VOID(write());
  if (!dry_run) own_writes_.Updated(GetGVK(o), {GetNamespace(o), GetName(o)}, replaced, o);
  return {};
}

template <typename Write>
Status CachedClient::forgetAfter(const Json& o, bool dry_run, Write&& write) {
  // A failed patch returns here and leaves what was kept for the object in place.
  KUBE_TRY_VOID(write());
  if (!dry_run) own_writes_.Forget(GetGVK(o), {GetNamespace(o), GetName(o)});
  return {};
}

Status CachedClient::Create(const Context& c, Json& o, const CreateOptions& opts) {
  KUBE_TRY_VOID(direct_->Create(c, o, opts));
  // Runs after the call, so what is recorded is the object as the server answered it, not as the
  // caller sent it.
  if (!opts.dry_run) own_writes_.Created(GetGVK(o), o);
  return {};
}

Status CachedClient::Update(const Context& c, Json& o, const UpdateOptions& opts) {
  return keepAnswer(o, opts.dry_run, [&] { return direct_->Update(c, o, opts); });
}

Status CachedClient::UpdateStatus(const Context& c, Json& o, const UpdateOptions& opts) {
  return keepAnswer(o, opts.dry_run, [&] { return direct_->UpdateStatus(c, o, opts); });
}

Status CachedClient::Patch(const Context& c, Json& o, const RawPatch& p, const PatchOptions& opts) {
  return forgetAfter(o, opts.dry_run, [&] { return direct_->Patch(c, o, p, opts); });
}

Status CachedClient::PatchStatus(const Context& c, Json& o, const RawPatch& p, const PatchOptions& opts) {
  return forgetAfter(o, opts.dry_run, [&] { return direct_->PatchStatus(c, o, p, opts); });
}

Status CachedClient::Delete(const Context& c, const Json& o, const DeleteOptions& opts) {
  if (opts.dry_run) return direct_->Delete(c, o, opts);
  const GroupVersionKind gvk = GetGVK(o);
  NamespacedName key{GetNamespace(o), GetName(o)};
  // Collects the versions that reads must stop showing. With "7" on the object, "7" in the
  // preconditions and "9" in the cache, the list becomes "7", "7", "9"; duplicates stay.
  std::vector<std::string> obsolete{GetResourceVersion(o)};
  if (opts.preconditions && opts.preconditions->resource_version) {
    obsolete.push_back(*opts.preconditions->resource_version);
  }
  // Whatever the cache holds before the delete is sent preceded it, whoever wrote it; the
  // cache is only read here, never started for a delete.
  if (LeasePtr lease = heldLease(gvk)) {
    // A cluster-scoped kind is looked up under the empty namespace, whatever namespace the given
    // object carries.
    if (CachedPtr cached = (*lease)->GetStore().Get(lease->Namespaced() ? key.namespace_ : "", key.name)) {
      obsolete.push_back(cached->ResourceVersion());
    }
  }
  Status deleted = direct_->Delete(c, o, opts);
  // A delete that finds nothing is told by the server that the object is gone.
  if (!deleted && !IsNotFound(deleted.error())) return deleted;
  // Reached on success and on not found; the latter is recorded as a deletion yet still returned
  // to the caller as an error. After any other failure nothing is recorded.
  own_writes_.Deleted(gvk, key, std::move(obsolete));
  return deleted;
}

InformerSourceFactory ClientInformerSourceFactory(std::shared_ptr<Client> client) {
  return [client = std::move(client)](const GroupVersionKind& gvk) -> Result<InformerSource> {
    // The background context has no deadline of its own, so the mapping lookup is limited to 30
    // seconds. ScopedCancel releases the timer on each way out.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    ScopedCancel release(cancel);
    auto mapping = KUBE_TRY(client->Mapper().Mapping(ctx, gvk));
    std::string group_resource = mapping.resource.resource;
    // Deployments in group "apps" become "deployments.apps", while pods, whose group is empty,
    // stay "pods".
    if (!mapping.resource.group.empty()) group_resource += "." + mapping.resource.group;
    return InformerSource{NewClientListerWatcher(*client, mapping.gvk), std::move(group_resource), mapping.namespaced};
  };
}

}  // namespace kube
