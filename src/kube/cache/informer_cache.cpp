#include "kube/cache/informer_cache.h"

#include <map>
#include <mutex>

#include "kube/core/thread_annotations.h"

namespace kube {

// The informers and their lease counts, behind one lock.
class InformerCache::Registry : public internal::LeaseRegistry, public std::enable_shared_from_this<Registry> {
 public:
  struct Entry {
    std::shared_ptr<Informer> informer;
    std::string group_resource;
    bool namespaced = false;
    int leases = 0;
  };

  void Release(const GroupVersionKind& gvk, const Informer* informer) override {
    std::shared_ptr<Informer> last;
    {
      MutexLock lock(mu);
      auto it = entries.find(gvk);
      // An informer of an earlier generation is gone already.
      if (it == entries.end() || it->second.informer.get() != informer) return;
      if (--it->second.leases > 0) return;
      last = std::move(it->second.informer);
      entries.erase(it);
    }
    last->Stop();
    tellRemoved({last});
  }

  Status Readable() const override {
    MutexLock lock(mu);
    if (stopped) return Fail(CacheStoppedError());
    if (!run_ctx) return Fail("the cache is not started, can not read objects");
    return {};
  }

  // One more lease on an entry.
  InformerLease lease(const GroupVersionKind& gvk, Entry& entry) KUBE_REQUIRES(mu) {
    ++entry.leases;
    return InformerLease(weak_from_this(), entry.informer, gvk, entry.group_resource, entry.namespaced);
  }

  // Ends every informer: no informer runs again.
  void stopAll() {
    std::map<GroupVersionKind, Entry> ended;
    {
      MutexLock lock(mu);
      stopped = true;
      ended.swap(entries);
    }
    std::vector<std::shared_ptr<Informer>> informers;
    for (auto& [gvk, entry] : ended) {
      entry.informer->Stop();
      informers.push_back(std::move(entry.informer));
    }
    tellRemoved(informers);
  }

  // Tells every observer that the informers, already stopped, have left. An observer added
  // between their leaving the map and this call hears of informers it never saw arrive,
  // which the contract tells it to ignore.
  void tellRemoved(const std::vector<std::shared_ptr<Informer>>& informers) {
    MutexLock observing(observe_mu);
    for (auto& [id, observer] : observers) {
      for (const auto& informer : informers) observer->InformerRemoved(*informer);
    }
  }

  // The informers in the map; under observe_mu, so that none arrives meanwhile.
  std::vector<std::shared_ptr<Informer>> informersNow() const {
    MutexLock lock(mu);
    std::vector<std::shared_ptr<Informer>> informers;
    for (const auto& [gvk, entry] : entries) informers.push_back(entry.informer);
    return informers;
  }

  // Held while an informer enters the map and its observers are told, and while observers
  // are told of a removal or come and go, so that each observer hears of each arrival
  // exactly once and before the departure. Taken before mu, never while holding it.
  Mutex observe_mu;
  std::map<std::uint64_t, std::shared_ptr<InformerObserver>> observers KUBE_GUARDED_BY(observe_mu);
  std::uint64_t next_observer_id KUBE_GUARDED_BY(observe_mu) = 1;

  // Held while listeners are called, so that a listener removed is never called after.
  Mutex unwatch_mu;
  std::map<std::uint64_t, std::function<void(const GroupVersionKind&)>> unwatch_listeners KUBE_GUARDED_BY(unwatch_mu);
  std::uint64_t next_unwatch_id KUBE_GUARDED_BY(unwatch_mu) = 1;

  mutable Mutex mu;
  std::map<GroupVersionKind, Entry> entries KUBE_GUARDED_BY(mu);
  // Field indexes by kind, given to each informer of the kind as it is created.
  std::map<GroupVersionKind, std::map<std::string, IndexFunc>> indexes KUBE_GUARDED_BY(mu);
  std::optional<Context> run_ctx KUBE_GUARDED_BY(mu);  // set once started
  bool stopped KUBE_GUARDED_BY(mu) = false;            // set once Start returned
};

InformerCache::InformerCache(InformerSourceFactory factory, log::Logger logger, ReflectorOptions reflector_options)
    : factory_(std::move(factory)),
      logger_(std::move(logger)),
      reflector_options_(reflector_options),
      registry_(std::make_shared<Registry>()) {}

InformerCache::~InformerCache() { registry_->stopAll(); }

Status InformerCache::Start(const Context& ctx) {
  {
    MutexLock lock(registry_->mu);
    if (registry_->run_ctx) return Fail("informer cache already started");
    registry_->run_ctx = ctx;
    for (auto& [gvk, entry] : registry_->entries) entry.informer->Start(ctx);
  }
  ctx.Wait();
  registry_->stopAll();
  return {};
}

bool InformerCache::Started() const {
  MutexLock lock(registry_->mu);
  return registry_->run_ctx.has_value();
}

Status InformerCache::Readable() const { return registry_->Readable(); }

bool InformerCache::WaitForCacheSync(const Context& ctx) {
  while (!Started()) {
    if (!ctx.SleepFor(std::chrono::milliseconds(10))) return false;
  }
  std::vector<std::shared_ptr<Informer>> informers;
  {
    MutexLock lock(registry_->mu);
    for (auto& [gvk, entry] : registry_->entries) informers.push_back(entry.informer);
  }
  for (auto& informer : informers) {
    if (!informer->WaitForSync(ctx)) return false;
  }
  return true;
}

Result<InformerLease> InformerCache::AcquireInformer(const GroupVersionKind& gvk) {
  {
    MutexLock lock(registry_->mu);
    if (registry_->stopped) return Fail(CacheStoppedError());
    if (auto it = registry_->entries.find(gvk); it != registry_->entries.end()) {
      return registry_->lease(gvk, it->second);
    }
  }
  // Resolving the kind may ask the server: do it outside the lock.
  auto source = KUBE_TRY(factory_(gvk));
  auto informer = std::make_shared<Informer>(gvk, std::move(source.lister_watcher),
                                             logger_.WithValues("gvk", gvk.String()), reflector_options_);
  // The lease taken here holds the informer in the map until the observers have heard of
  // it, so that no release can announce its departure first.
  MutexLock observing(registry_->observe_mu);
  InformerLease lease;
  {
    MutexLock lock(registry_->mu);
    if (registry_->stopped) return Fail(CacheStoppedError());
    auto [it, inserted] = registry_->entries.try_emplace(
        gvk, Registry::Entry{informer, std::move(source.group_resource), source.namespaced});
    if (!inserted) return registry_->lease(gvk, it->second);
    if (auto indexes = registry_->indexes.find(gvk); indexes != registry_->indexes.end()) {
      for (const auto& [name, index] : indexes->second) KUBE_TRY_VOID(informer->AddIndex(name, index));
    }
    if (registry_->run_ctx) informer->Start(*registry_->run_ctx);
    lease = registry_->lease(gvk, it->second);
  }
  for (auto& [id, observer] : registry_->observers) observer->InformerAdded(*informer);
  return lease;
}

Status InformerCache::IndexField(const GroupVersionKind& gvk, std::string name, IndexFunc index) {
  MutexLock lock(registry_->mu);
  auto& indexes = registry_->indexes[gvk];
  if (indexes.contains(name)) {
    return Fail(Error("indexer conflict: " + name + " on " + gvk.String(), ErrorKind::AlreadyExists));
  }
  if (auto it = registry_->entries.find(gvk); it != registry_->entries.end()) {
    KUBE_TRY_VOID(it->second.informer->AddIndex(name, index));
  }
  indexes.emplace(std::move(name), std::move(index));
  return {};
}

void InformerCache::KindUnwatched(const GroupVersionKind& gvk) {
  MutexLock lock(registry_->unwatch_mu);
  for (const auto& [id, listener] : registry_->unwatch_listeners) listener(gvk);
}

InformerCache::UnwatchRegistration InformerCache::AddUnwatchListener(
    std::function<void(const GroupVersionKind&)> listener) {
  MutexLock lock(registry_->unwatch_mu);
  auto id = registry_->next_unwatch_id++;
  registry_->unwatch_listeners.emplace(id, std::move(listener));
  return UnwatchRegistration(registry_, id);
}

InformerCache::UnwatchRegistration& InformerCache::UnwatchRegistration::operator=(
    UnwatchRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    registry_ = std::move(other.registry_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void InformerCache::UnwatchRegistration::Reset() {
  if (auto registry = registry_.lock()) {
    MutexLock lock(registry->unwatch_mu);
    registry->unwatch_listeners.erase(id_);
  }
  registry_.reset();
  id_ = 0;
}

std::vector<GroupVersionKind> InformerCache::InformerKinds() const {
  MutexLock lock(registry_->mu);
  std::vector<GroupVersionKind> kinds;
  for (const auto& [gvk, entry] : registry_->entries) kinds.push_back(gvk);
  return kinds;
}

std::uint64_t InformerCache::AddInformerObserver(std::shared_ptr<InformerObserver> observer) {
  MutexLock observing(registry_->observe_mu);
  for (const auto& informer : registry_->informersNow()) observer->InformerAdded(*informer);
  auto id = registry_->next_observer_id++;
  registry_->observers.emplace(id, std::move(observer));
  return id;
}

void InformerCache::RemoveInformerObserver(std::uint64_t id) {
  MutexLock observing(registry_->observe_mu);
  auto it = registry_->observers.find(id);
  if (it == registry_->observers.end()) return;
  std::shared_ptr<InformerObserver> observer = std::move(it->second);
  registry_->observers.erase(it);
  for (const auto& informer : registry_->informersNow()) observer->InformerRemoved(*informer);
}

}  // namespace kube
