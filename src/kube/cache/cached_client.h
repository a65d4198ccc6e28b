#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kube/cache/informer_cache.h"
#include "kube/cache/own_writes.h"
#include "kube/client/client.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// The manager's client: reads come from the shared cache, writes and watches go to the API
// server.
//
// The first read of a kind takes a lease on its informer (starting it), which this client
// keeps until the kind leaves the run-time watches (InformerCache::KindUnwatched, which the
// watch manager calls when its last registrar lets go) or ReleaseInformer: a kind that came
// with a policy goes with it, and its informer stops unless a lease that needs its events
// remains; a later read takes a fresh lease. The leases are shared with the reads in flight,
// so a release never pulls an informer from under a reader: the last of them to finish lets
// go of it.
//
// Reads see this client's own writes before the watch brings them (see OwnWrites): what it
// created or updated, as the server answered, and not what it deleted.
class CachedClient : public Client {
 public:
  CachedClient(InformerCache& cache, std::shared_ptr<Client> direct);

  Status Get(const Context& ctx, const ObjectKey& key, Json& obj) override;
  Status List(const Context& ctx, Json& list, const ListOptions& options = {}) override;

  // As Get and List, but share the cached objects instead of copying them: a shared DOM of
  // one object, or the cache's own compact objects of a list (decoded by the reader as it
  // goes, see CachedObject). The objects are immutable; copy before changing.
  Result<ObjectPtr> GetShared(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key) override;
  Result<std::vector<CachedPtr>> ListShared(const Context& ctx, const GroupVersionKind& gvk,
                                            const ListOptions& options = {});
  // The shared objects of a kind (or its list kind) that a field index registered with
  // InformerCache::IndexField files under value, in key order.
  Result<std::vector<KeyedObject>> ListByIndex(const Context& ctx, const GroupVersionKind& gvk, std::string_view index,
                                               std::string_view value);

  // Writes and watches pass straight through to the API server. What creates and updates
  // answered, and what deletes removed, is kept until the cache has it (see OwnWrites), so
  // that a read right after its own write sees the write. A delete hides the versions it
  // made obsolete: the one on the object given (or in its preconditions) and the one the
  // cache held as the delete was sent, so that a delete by name alone is seen too; the
  // cache moving on to anything else (a version with a deletionTimestamp while finalizers
  // run, a new incarnation) shows that. A delete that finds nothing to delete counts as
  // one. Patches forget what was kept of their object; dry runs record nothing.
  Status Create(const Context& c, Json& o, const CreateOptions& opts = {}) override;
  Status Update(const Context& c, Json& o, const UpdateOptions& opts = {}) override;
  Status Delete(const Context& c, const Json& o, const DeleteOptions& opts = {}) override;
  Status Patch(const Context& c, Json& o, const RawPatch& p, const PatchOptions& opts = {}) override;
  Status UpdateStatus(const Context& c, Json& o, const UpdateOptions& opts = {}) override;
  Status PatchStatus(const Context& c, Json& o, const RawPatch& p, const PatchOptions& opts = {}) override;
  Result<std::unique_ptr<WatchStream>> Watch(const Context& c, const GroupVersionKind& gvk,
                                             const WatchOptions& opts = {}) override {
    return direct_->Watch(c, gvk, opts);
  }
  RESTMapper& Mapper() override { return direct_->Mapper(); }
  Client& APIReader() override { return *direct_; }

  // Gives up this client's lease on the kind's informer (see above); harmless for a kind it
  // holds no lease on. Does not wait for reads in flight.
  void ReleaseInformer(const GroupVersionKind& gvk);

 private:
  using LeasePtr = std::shared_ptr<const InformerLease>;
  // The lease of a kind this client reads, taken on its first read.
  Result<LeasePtr> leaseFor(const GroupVersionKind& gvk);
  // The lease this client holds on a kind, if any; takes none.
  LeasePtr heldLease(const GroupVersionKind& gvk);
  Result<CachedPtr> lookup(const Context& ctx, const GroupVersionKind& gvk, const ObjectKey& key);

  // An update through `write`, its answer kept for the reads that follow.
  template <typename Write>
  Status keepAnswer(Json& o, bool dry_run, Write&& write);
  // A patch through `write`: whatever was kept for o no longer holds.
  template <typename Write>
  Status forgetAfter(const Json& o, bool dry_run, Write&& write);

  InformerCache& cache_;
  std::shared_ptr<Client> direct_;
  OwnWrites own_writes_;
  Mutex mu_;
  std::map<GroupVersionKind, LeasePtr> leases_ KUBE_GUARDED_BY(mu_);
  // Last, so that no call reaches a client whose leases are going.
  InformerCache::UnwatchRegistration unwatching_;
};

// Builds the cache's source of a kind from a client and its REST mapper.
InformerSourceFactory ClientInformerSourceFactory(std::shared_ptr<Client> client);

}  // namespace kube
