#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kube/cache/informer.h"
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

// The shared cache: one informer per kind, created on first use and removable at run time.
// Reads are served from the informers' stores. Before Start, informers can be requested
// (controllers register their sources) but reads fail; after Start, reading a kind for the
// first time starts its informer and waits for it to sync.
class InformerCache {
 public:
  InformerCache(InformerSourceFactory factory, log::Logger logger,
                ReflectorOptions reflector_options = {});
  ~InformerCache();

  // Starts every informer, then blocks until ctx is done and stops them all. A stopped cache
  // creates no informer and serves no read: both fail at once.
  Status Start(const Context& ctx);
  // True once started and every informer known at the time has synced; false when ctx ended.
  bool WaitForCacheSync(const Context& ctx);
  bool Started() const;

  // The informer of a kind, created (and started when the cache runs) on first request. It
  // stays for the life of the cache, as controller sources and cached reads expect.
  Result<std::shared_ptr<Informer>> GetInformer(const GroupVersionKind& gvk);
  // As GetInformer, but as a lease for run-time watches: the informer is stopped and
  // forgotten when its last lease is released, unless GetInformer pinned it meanwhile.
  Result<std::shared_ptr<Informer>> AcquireInformer(const GroupVersionKind& gvk);
  void ReleaseInformer(const GroupVersionKind& gvk);
  // Stops and forgets the informer of a kind; its handlers get no further events.
  void RemoveInformer(const GroupVersionKind& gvk);
  std::vector<GroupVersionKind> InformerKinds() const;

  Result<CachedPtr> Get(const Context& ctx, const GroupVersionKind& gvk,
                        std::string_view namespace_, std::string_view name);
  Result<std::vector<CachedPtr>> List(const Context& ctx, const GroupVersionKind& gvk,
                                      std::string_view namespace_ = "",
                                      const Store::Filter& filter = {});

 private:
  struct Entry {
    std::shared_ptr<Informer> informer;
    std::string group_resource;
    bool namespaced = false;
    bool pinned = false;
    int leases = 0;
  };
  Result<Entry> readyEntry(const Context& ctx, const GroupVersionKind& gvk);
  Result<std::shared_ptr<Informer>> informerFor(const GroupVersionKind& gvk, bool pin);

  InformerSourceFactory factory_;
  log::Logger logger_;
  ReflectorOptions reflector_options_;
  mutable std::mutex mu_;
  std::map<GroupVersionKind, Entry> entries_;
  std::optional<Context> run_ctx_;  // set once started
  bool stopped_ = false;            // set once Start returned: no informer runs again
};

}  // namespace kube
