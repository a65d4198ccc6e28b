#include "kube/cache/informer_cache.h"

#include <fmt/format.h>

namespace kube {

InformerCache::InformerCache(InformerSourceFactory factory, log::Logger logger,
                             ReflectorOptions reflector_options)
    : factory_(std::move(factory)),
      logger_(std::move(logger)),
      reflector_options_(reflector_options) {}

InformerCache::~InformerCache() {
  std::map<GroupVersionKind, Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries.swap(entries_);
  }
  for (auto& [gvk, entry] : entries) entry.informer->Stop();
}

Status InformerCache::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (run_ctx_) return Fail("informer cache already started");
    run_ctx_ = ctx;
    for (auto& [gvk, entry] : entries_) entry.informer->Start(ctx);
  }
  ctx.Wait();
  std::map<GroupVersionKind, Entry> entries;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    entries.swap(entries_);
  }
  for (auto& [gvk, entry] : entries) entry.informer->Stop();
  return {};
}

bool InformerCache::Started() const {
  std::lock_guard lock(mu_);
  return run_ctx_.has_value();
}

bool InformerCache::WaitForCacheSync(const Context& ctx) {
  while (!Started()) {
    if (!ctx.SleepFor(std::chrono::milliseconds(10))) return false;
  }
  std::vector<std::shared_ptr<Informer>> informers;
  {
    std::lock_guard lock(mu_);
    for (auto& [gvk, entry] : entries_) informers.push_back(entry.informer);
  }
  for (auto& informer : informers) {
    if (!informer->WaitForSync(ctx)) return false;
  }
  return true;
}

Result<std::shared_ptr<Informer>> InformerCache::GetInformer(const GroupVersionKind& gvk) {
  return informerFor(gvk, true);
}

Result<std::shared_ptr<Informer>> InformerCache::AcquireInformer(const GroupVersionKind& gvk) {
  return informerFor(gvk, false);
}

Result<std::shared_ptr<Informer>> InformerCache::informerFor(const GroupVersionKind& gvk,
                                                             bool pin) {
  auto claim = [pin](Entry& entry) {
    if (pin) {
      entry.pinned = true;
    } else {
      ++entry.leases;
    }
    return entry.informer;
  };
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Fail(Error("the cache is stopped", ErrorKind::ServiceUnavailable));
    if (auto it = entries_.find(gvk); it != entries_.end()) return claim(it->second);
  }
  // Resolving the kind may ask the server: do it outside the lock.
  auto source = KUBE_TRY(factory_(gvk));
  auto informer = std::make_shared<Informer>(gvk, std::move(source.lister_watcher),
                                             logger_.WithValues("gvk", gvk.String()),
                                             reflector_options_);
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(Error("the cache is stopped", ErrorKind::ServiceUnavailable));
  auto [it, inserted] = entries_.try_emplace(
      gvk, Entry{informer, std::move(source.group_resource), source.namespaced});
  if (inserted && run_ctx_) it->second.informer->Start(*run_ctx_);
  return claim(it->second);
}

void InformerCache::ReleaseInformer(const GroupVersionKind& gvk) {
  std::shared_ptr<Informer> informer;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(gvk);
    if (it == entries_.end() || it->second.leases == 0) return;
    if (--it->second.leases > 0 || it->second.pinned) return;
    informer = std::move(it->second.informer);
    entries_.erase(it);
  }
  informer->Stop();
}

void InformerCache::RemoveInformer(const GroupVersionKind& gvk) {
  std::shared_ptr<Informer> informer;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(gvk);
    if (it == entries_.end()) return;
    informer = std::move(it->second.informer);
    entries_.erase(it);
  }
  informer->Stop();
}

std::vector<GroupVersionKind> InformerCache::InformerKinds() const {
  std::lock_guard lock(mu_);
  std::vector<GroupVersionKind> kinds;
  for (const auto& [gvk, entry] : entries_) kinds.push_back(gvk);
  return kinds;
}

Result<InformerCache::Entry> InformerCache::readyEntry(const Context& ctx,
                                                       const GroupVersionKind& gvk) {
  if (!Started()) return Fail("the cache is not started, can not read objects");
  auto informer = KUBE_TRY(informerFor(gvk, true));
  if (!informer->WaitForSync(ctx)) {
    return Fail(Error(fmt::format("timed out waiting for cache to be synced for Kind {}", gvk.kind),
                      ErrorKind::Timeout));
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(gvk);
  if (it == entries_.end()) return Fail(Error("informer removed while reading", ErrorKind::Unknown));
  return it->second;
}

Result<CachedPtr> InformerCache::Get(const Context& ctx, const GroupVersionKind& gvk,
                                     std::string_view namespace_, std::string_view name) {
  auto entry = KUBE_TRY(readyEntry(ctx, gvk));
  auto object = entry.informer->GetStore().Get(entry.namespaced ? namespace_ : "", name);
  if (!object) {
    return Fail(Error(fmt::format("{} \"{}\" not found", entry.group_resource, name),
                      ErrorKind::NotFound)
                    .WithCode(404)
                    .WithReason("NotFound"));
  }
  return object;
}

Result<std::vector<CachedPtr>> InformerCache::List(const Context& ctx, const GroupVersionKind& gvk,
                                                   std::string_view namespace_,
                                                   const Store::Filter& filter) {
  auto entry = KUBE_TRY(readyEntry(ctx, gvk));
  return entry.informer->GetStore().List(entry.namespaced ? namespace_ : "", filter);
}

}  // namespace kube
