#include "kube/controller/watch_manager.h"

#include <fmt/format.h>

namespace kube {

class WatchManager::KindHandler : public ResourceEventHandler {
 public:
  KindHandler(WatchManager& manager, GroupVersionKind gvk) : manager_(manager), gvk_(std::move(gvk)) {}
  void OnAdd(const ObjectPtr& object) override { manager_.deliver(gvk_, object); }
  void OnUpdate(const ObjectPtr&, const ObjectPtr& object) override { manager_.deliver(gvk_, object); }
  void OnDelete(const ObjectPtr& object) override { manager_.deliver(gvk_, object); }

 private:
  WatchManager& manager_;
  GroupVersionKind gvk_;
};

Status Registrar::AddWatch(const Context&, const GroupVersionKind& gvk) { return manager_.addWatch(*this, gvk); }

Status Registrar::RemoveWatch(const Context&, const GroupVersionKind& gvk) { return manager_.removeWatch(*this, gvk); }

Registrar::~Registrar() {
  if (auto alive = manager_alive_.lock()) manager_.dropRegistrar(*this);
}

WatchManager::WatchManager(InformerProvider& cache, log::Logger logger)
    : cache_(cache), logger_(std::move(logger)), delivery_(WithCancel(Context::Background())) {}

WatchManager::~WatchManager() { releaseAll(); }

Result<std::shared_ptr<Registrar>> WatchManager::NewRegistrar(const std::string& name,
                                                              std::shared_ptr<EventChannel> events) {
  MutexLock lock(mu_);
  if (auto it = registrars_.find(name); it != registrars_.end() && !it->second.expired()) {
    return Fail(Error(fmt::format("registrar {} already exists", name), ErrorKind::AlreadyExists));
  }
  // Registrars are owned by their clients and refer back to this manager, which outlives them.
  std::shared_ptr<Registrar> registrar(new Registrar(*this, alive_, name, std::move(events)));
  registrars_[name] = registrar;
  return registrar;
}

std::vector<GroupVersionKind> WatchManager::GetManagedGVK() const {
  MutexLock lock(mu_);
  std::vector<GroupVersionKind> kinds;
  for (const auto& [gvk, watched] : watched_) kinds.push_back(gvk);
  return kinds;  // std::map keeps them sorted
}

Status WatchManager::addWatch(const Registrar& registrar, const GroupVersionKind& gvk) {
  MutexLock change(change_mu_);
  {
    MutexLock lock(mu_);
    if (auto it = watched_.find(gvk); it != watched_.end()) {
      it->second.registrars.insert(&registrar);
      return {};
    }
  }
  auto lease = KUBE_TRY(cache_.AcquireInformer(gvk));
  // The lease moves into the entry; the informer lives while the entry does, and only
  // watch changes, serialised here, remove entries.
  Informer& informer = *lease;
  {
    MutexLock lock(mu_);
    watched_[gvk] = Watched{std::move(lease), 0, {&registrar}};
  }
  // Registered after the entry exists, so the replay of existing objects reaches the
  // registrar that asked.
  auto id = informer.AddEventHandler(std::make_shared<KindHandler>(*this, gvk));
  MutexLock lock(mu_);
  watched_[gvk].handler_id = id;
  logger_.V(1).Info("watching kind", "gvk", gvk.String(), "registrar", registrar.Name());
  return {};
}

Status WatchManager::removeWatch(const Registrar& registrar, const GroupVersionKind& gvk) {
  MutexLock change(change_mu_);
  Watched released;
  {
    MutexLock lock(mu_);
    auto it = watched_.find(gvk);
    if (it == watched_.end()) return {};
    it->second.registrars.erase(&registrar);
    if (!it->second.registrars.empty()) return {};
    released = std::move(it->second);
    watched_.erase(it);
  }
  released.lease->RemoveEventHandler(released.handler_id);
  released.lease.Release();
  // A pruned kind's type is likely to go next: the leases that only served reads of it go
  // now, so that its informer does not outlive it.
  cache_.KindUnwatched(gvk);
  logger_.V(1).Info("stopped watching kind", "gvk", gvk.String());
  return {};
}

void WatchManager::deliver(const GroupVersionKind& gvk, const ObjectPtr& object) {
  std::vector<std::shared_ptr<EventChannel>> channels;
  {
    MutexLock lock(mu_);
    auto it = watched_.find(gvk);
    if (it == watched_.end()) return;
    for (const Registrar* r : it->second.registrars) channels.push_back(r->events_);
  }
  for (auto& channel : channels) channel->Send(delivery_.first, GenericEvent{object});
}

Status WatchManager::Start(const Context& ctx) {
  ctx.Wait();
  releaseAll();
  return {};
}

void WatchManager::dropRegistrar(const Registrar& registrar) {
  std::vector<GroupVersionKind> kinds;
  {
    MutexLock lock(mu_);
    for (const auto& [gvk, watched] : watched_) {
      if (watched.registrars.contains(&registrar)) kinds.push_back(gvk);
    }
  }
  // Removing never fails, and a registrar being destroyed would have no one to tell.
  for (const auto& gvk : kinds) (void)removeWatch(registrar, gvk);
}

void WatchManager::releaseAll() {
  delivery_.second();
  MutexLock change(change_mu_);
  std::map<GroupVersionKind, Watched> watched;
  {
    MutexLock lock(mu_);
    watched.swap(watched_);
  }
  for (auto& [gvk, w] : watched) {
    w.lease->RemoveEventHandler(w.handler_id);
    w.lease.Release();
  }
}

}  // namespace kube
