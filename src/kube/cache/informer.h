#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/cache/list_watcher.h"
#include "kube/cache/reflector.h"
#include "kube/cache/store.h"
#include "kube/core/context.h"
#include "kube/core/thread_annotations.h"
#include "kube/log/logger.h"

namespace kube {

// Notified of every change of an informer's store, after the store has changed. Called
// from the informer's thread, one call at a time: implementations must be quick (hand the
// work to a queue) and must not block for long.
class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const ObjectPtr& object) = 0;
  virtual void OnUpdate(const ObjectPtr& old_object, const ObjectPtr& new_object) = 0;
  virtual void OnDelete(const ObjectPtr& object) = 0;
};

// One kind's cache: a store kept by a reflector on its own thread, with handlers that
// learn of each change. Objects are stripped of managedFields and stored compact; handlers
// get them as shared DOMs.
class Informer : private ReflectorSink {
 public:
  // Objects are given the kind's apiVersion and kind, which list items may lack.
  Informer(GroupVersionKind gvk, std::unique_ptr<ListerWatcher> lister_watcher, log::Logger logger,
           ReflectorOptions options = {});
  ~Informer() override;
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Starts the reflector thread under a context derived from ctx. Idempotent.
  void Start(const Context& ctx);
  // Cancels and joins the reflector thread. Idempotent.
  void Stop();

  bool HasSynced() const { return reflector_.HasSynced(); }
  // Waits until the first list has been stored; false when ctx ended first or the informer
  // stopped (or was started under a context already done) before it synced.
  bool WaitForSync(const Context& ctx) const;

  // Adds a handler; it first receives an OnAdd for every object already stored, then every
  // later change, with no gap and no duplicate. The id removes it again.
  std::uint64_t AddEventHandler(std::shared_ptr<ResourceEventHandler> handler);
  void RemoveEventHandler(std::uint64_t id);

  // Adds a field index to the store, filing the objects already stored; kept with every
  // later change and relist.
  Status AddIndex(std::string name, IndexFunc index) { return store_.AddIndex(std::move(name), std::move(index)); }

  const Store& GetStore() const { return store_; }
  const GroupVersionKind& GVK() const { return gvk_; }
  std::string LastSyncResourceVersion() const { return reflector_.LastSyncResourceVersion(); }

 private:
  void Item(Json item) override;
  void Restart() override;
  void Replace(const std::string& resource_version) override;
  void Apply(WatchEvent event) override;
  void dispatch(StoreChange::Type type, const ObjectPtr& old_object, const ObjectPtr& new_object)
      KUBE_REQUIRES(dispatch_mu_);
  void dispatch(const StoreChange& change) KUBE_REQUIRES(dispatch_mu_);
  ObjectPtr freeze(Json object) const;

  GroupVersionKind gvk_;
  std::string description_;
  std::unique_ptr<ListerWatcher> lister_watcher_;
  log::Logger logger_;
  Store store_;
  Reflector reflector_;
  std::vector<Store::Keyed> listed_;  // the items of the list under way, reflector thread only
  IndexValuesPool listed_values_;     // their index values, reflector thread only

  // Held while the store changes and handlers run, so that a handler added meanwhile sees
  // each change exactly once: either in its replay or as an event.
  Mutex dispatch_mu_;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<ResourceEventHandler>>> handlers_ KUBE_GUARDED_BY(dispatch_mu_);
  std::uint64_t next_handler_id_ KUBE_GUARDED_BY(dispatch_mu_) = 1;

  Mutex run_mu_;
  std::atomic<bool> ended_ = false;
  // Wakes WaitForSync when the first list is stored or the informer ends: a reader of a kind
  // just watched waits for that list, and a poll would add its period to every such read.
  mutable Mutex sync_mu_;
  mutable std::condition_variable sync_cv_;
  void Synced() override { wakeSyncWaiters(); }
  void wakeSyncWaiters();
  CancelFunc cancel_ KUBE_GUARDED_BY(run_mu_);
  std::jthread thread_ KUBE_GUARDED_BY(run_mu_);
};

}  // namespace kube
