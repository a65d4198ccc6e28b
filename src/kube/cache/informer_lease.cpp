#include "kube/cache/informer_lease.h"

#include <fmt/format.h>

namespace kube {

namespace {

constexpr char kStoppedText[] = "the cache is stopped";

}  // namespace

Error CacheStoppedError() { return Error(kStoppedText, ErrorKind::ServiceUnavailable); }

bool IsCacheStopped(const Error& error) {
  // Walks the cause chain, so a stopped error wrapped once matches on the second step. Kind and
  // text must both match, as other failures may share the kind.
  for (const Error* e = &error; e != nullptr; e = e->Cause()) {
    if (e->Kind() == ErrorKind::ServiceUnavailable && e->Message() == kStoppedText) return true;
  }
  return false;
}

InformerLease& InformerLease::operator=(InformerLease&& other) noexcept {
  if (this != &other) {
    // Gives back the lease held so far before its fields are overwritten; otherwise its count
    // would never drop.
    Release();
    registry_ = std::move(other.registry_);
    informer_ = std::move(other.informer_);
    gvk_ = std::move(other.gvk_);
    group_resource_ = std::move(other.group_resource_);
    namespaced_ = other.namespaced_;
  }
  return *this;
}

void InformerLease::Release() {
  // The moved-from informer_ is null, so a lease that was moved away or already released is not
  // counted down twice.
  if (!informer_) return;
  if (auto registry = registry_.lock()) registry->Release(gvk_, informer_.get());
  registry_.reset();
  informer_.reset();
}

Status InformerLease::Readable(const Context& ctx) const {
  if (!informer_) return Fail("read through an empty informer lease");
  auto registry = registry_.lock();
  if (!registry) return Fail(CacheStoppedError());
  KUBE_TRY_VOID(registry->Readable());
  if (!informer_->WaitForSync(ctx)) {
    // A wait cut short by the cache stopping is that, not a slow sync.
    KUBE_TRY_VOID(registry->Readable());
    return Fail(
        Error(fmt::format("timed out waiting for cache to be synced for Kind {}", gvk_.kind), ErrorKind::Timeout));
  }
  return {};
}

Result<CachedPtr> InformerLease::Get(const Context& ctx, std::string_view namespace_, std::string_view name) const {
  KUBE_TRY_VOID(Readable(ctx));
  auto object = informer_->GetStore().Get(namespaced_ ? namespace_ : "", name);
  if (!object) return Fail(NotFound(name));
  return object;
}

Error InformerLease::NotFound(std::string_view name) const {
  return Error(fmt::format("{} \"{}\" not found", group_resource_, name), ErrorKind::NotFound)
      .WithCode(404)
      .WithReason("NotFound");
}

Result<std::vector<CachedPtr>> InformerLease::List(const Context& ctx, std::string_view namespace_,
                                                   const Store::Filter& filter) const {
  KUBE_TRY_VOID(Readable(ctx));
  return informer_->GetStore().List(namespaced_ ? namespace_ : "", filter);
}

Result<std::vector<KeyedObject>> InformerLease::ListByIndex(const Context& ctx, std::string_view index,
                                                            std::string_view value) const {
  KUBE_TRY_VOID(Readable(ctx));
  return informer_->GetStore().ByIndex(index, value);
}

}  // namespace kube
