#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kube/cache/informer_lease.h"
#include "kube/controller/runnable.h"
#include "kube/controller/source.h"
#include "kube/core/thread_annotations.h"
#include "kube/log/logger.h"

namespace kube {

class WatchManager;

// One client's handle on the watch manager: the kinds it wants, and the channel where the
// changes of objects of those kinds arrive.
class Registrar {
 public:
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;
  // A registrar that goes away gives up its watches, so that no event is delivered to it
  // afterwards. Harmless when the manager has gone first.
  ~Registrar();

  const std::string& Name() const { return name_; }
  // Watches a kind for this registrar. Adding a kind it already watches succeeds and changes
  // nothing; a kind the cluster cannot serve fails. After success every create, update and
  // delete of the kind reaches the channel, beginning with the objects that exist.
  Status AddWatch(const Context& ctx, const GroupVersionKind& gvk);
  // Stops the kind's events for this registrar; the kind is no longer watched at all when
  // no registrar wants it. Removing a kind not watched succeeds.
  Status RemoveWatch(const Context& ctx, const GroupVersionKind& gvk);

 private:
  friend class WatchManager;
  Registrar(WatchManager& manager, std::weak_ptr<const int> manager_alive, std::string name,
            std::shared_ptr<EventChannel> events)
      : manager_(manager),
        manager_alive_(std::move(manager_alive)),
        name_(std::move(name)),
        events_(std::move(events)) {}

  WatchManager& manager_;
  std::weak_ptr<const int> manager_alive_;
  std::string name_;
  std::shared_ptr<EventChannel> events_;
};

// Watches kinds that become interesting at run time (constraint kinds, templates) for
// several named registrars at once: one informer lease per kind from the shared cache,
// shared by every registrar that wants it, and released when the last one lets go, which
// the cache hears of (InformerProvider::KindUnwatched) so that the leases taken to read
// the kind go too.
class WatchManager : public Runnable {
 public:
  WatchManager(InformerProvider& cache, log::Logger logger);
  ~WatchManager() override;

  // A registrar bound to a channel; fails when the name is taken.
  Result<std::shared_ptr<Registrar>> NewRegistrar(const std::string& name, std::shared_ptr<EventChannel> events);
  // Every kind watched for any registrar, sorted.
  std::vector<GroupVersionKind> GetManagedGVK() const;
  // Lives as long as ctx; on the way out it releases every watch and stops delivering.
  Status Start(const Context& ctx) override;
  // Only the controllers that register with it add watches, so it idles on followers.
  bool NeedLeaderElection() const override { return false; }

 private:
  friend class Registrar;
  class KindHandler;
  struct Watched {
    InformerLease lease;
    std::uint64_t handler_id = 0;
    std::set<const Registrar*> registrars;
  };

  Status addWatch(const Registrar& registrar, const GroupVersionKind& gvk);
  Status removeWatch(const Registrar& registrar, const GroupVersionKind& gvk);
  void deliver(const GroupVersionKind& gvk, const ObjectPtr& object);
  void releaseAll();
  void dropRegistrar(const Registrar& registrar);

  InformerProvider& cache_;
  log::Logger logger_;
  std::pair<Context, CancelFunc> delivery_;  // ends blocked deliveries at shutdown

  // Serialises watch changes so that a kind is leased and released once.
  Mutex change_mu_;
  mutable Mutex mu_;
  std::map<std::string, std::weak_ptr<Registrar>> registrars_ KUBE_GUARDED_BY(mu_);
  std::map<GroupVersionKind, Watched> watched_ KUBE_GUARDED_BY(mu_);
  // Expires with the manager; registrars check it before they reach back on destruction.
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace kube
