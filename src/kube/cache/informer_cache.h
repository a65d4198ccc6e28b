#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kube/cache/informer.h"
#include "kube/cache/informer_lease.h"
#include "kube/cache/list_watcher.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"
#include "kube/log/logger.h"

namespace kube {

// How the cache reaches the server for one kind.
struct InformerSource {
  std::unique_ptr<ListerWatcher> lister_watcher;
  // "plural" or "plural.group", for the texts of not-found errors.
  std::string group_resource;
  bool namespaced = false;
};

// Resolves a kind to its source; fails for a kind the server does not serve.
using InformerSourceFactory = std::function<Result<InformerSource>(const GroupVersionKind&)>;

// Learns of the informers of a cache as they come and go, for readers that follow every
// kind the cache holds (each informer's events, through its own handlers) rather than
// the kinds they know of. Calls come one at a time, under a lock of the cache's own:
// implementations must be quick and must not take or release leases.
class InformerObserver {
 public:
  virtual ~InformerObserver() = default;
  // An informer has joined the cache; it stays valid at least until InformerRemoved for it
  // has returned.
  virtual void InformerAdded(Informer& informer) = 0;
  // The informer has left the cache (its last lease ended, or the cache stopped) and sends
  // no more events; also called for every informer when the observer itself is removed.
  // It may name an informer the observer was never told of, one that was leaving as the
  // observer was added: nothing to do then.
  virtual void InformerRemoved(Informer& informer) = 0;
};

// The shared cache: one informer per kind, created on first lease and forgotten with its
// last (see InformerLease). Before Start, leases can be taken (controllers register their
// sources) but reads fail; after Start, a new informer starts at once and reads wait for
// it to sync.
class InformerCache : public InformerProvider {
  class Registry;

 public:
  InformerCache(InformerSourceFactory factory, log::Logger logger, ReflectorOptions reflector_options = {});
  ~InformerCache() override;

  // Starts every informer, then blocks until ctx is done and stops them all. A stopped cache
  // creates no informer and serves no read: both fail at once.
  Status Start(const Context& ctx);
  // True once started and every informer known at the time has synced; false when ctx ended.
  bool WaitForCacheSync(const Context& ctx);
  bool Started() const;
  // Fails while reads would: before Start, and once stopped (CacheStoppedError).
  Status Readable() const;

  Result<InformerLease> AcquireInformer(const GroupVersionKind& gvk) override;
  // Registers a field index on a kind: its informer, now or when it is created, files
  // every object under the values index returns and keeps that with every change, so that
  // ListByIndex touches only the objects filed under one value. Names are unique per kind.
  Status IndexField(const GroupVersionKind& gvk, std::string name, IndexFunc index);
  // Tells every unwatch listener that the kind has left the run-time watches.
  void KindUnwatched(const GroupVersionKind& gvk) override;

  // Keeps an unwatch listener registered while it lives. Destroying it waits for a call
  // in progress, so that none reaches the listener afterwards; harmless after the cache.
  class UnwatchRegistration {
   public:
    UnwatchRegistration() = default;
    UnwatchRegistration(UnwatchRegistration&& other) noexcept
        : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}
    UnwatchRegistration& operator=(UnwatchRegistration&& other) noexcept;
    UnwatchRegistration(const UnwatchRegistration&) = delete;
    UnwatchRegistration& operator=(const UnwatchRegistration&) = delete;
    ~UnwatchRegistration() { Reset(); }
    void Reset();

   private:
    friend class InformerCache;
    UnwatchRegistration(std::weak_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
    std::weak_ptr<Registry> registry_;
    std::uint64_t id_ = 0;
  };
  // Adds a holder of leases that serve reads only (a cached client's), asked to give up
  // its lease on each kind KindUnwatched names. Calls come one at a time, under a lock of
  // the cache's own that only registering and unregistering listeners takes (so a listener
  // must do neither).
  [[nodiscard]] UnwatchRegistration AddUnwatchListener(std::function<void(const GroupVersionKind&)> listener);
  // The kinds that have an informer, sorted.
  std::vector<GroupVersionKind> InformerKinds() const;
  // Adds an observer, telling it at once of every informer the cache holds, then of each
  // informer added or removed later, with no gap and no duplicate. The id removes it.
  std::uint64_t AddInformerObserver(std::shared_ptr<InformerObserver> observer);
  // Removes the observer, telling it of every informer the cache still holds as removed,
  // so that it can let go of them all; no call reaches it afterwards.
  void RemoveInformerObserver(std::uint64_t id);

 private:
  InformerSourceFactory factory_;
  log::Logger logger_;
  ReflectorOptions reflector_options_;
  // Shared with the leases, which may outlive the cache.
  std::shared_ptr<Registry> registry_;
};

}  // namespace kube
