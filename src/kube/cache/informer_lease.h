#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kube/cache/informer.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {
// What a read of a stopped cache fails with. Readers that run while the process shuts
// down (event handlers, mappers) tell it from a real failure with IsCacheStopped.
Error CacheStoppedError();
bool IsCacheStopped(const Error& error);

namespace internal {
// The side of a cache its leases answer to.
class LeaseRegistry {
 public:
  virtual ~LeaseRegistry() = default;
  // Gives up one lease on the informer; the last one stops it.
  virtual void Release(const GroupVersionKind& gvk, const Informer* informer) = 0;
  // Fails while the cache serves no reads: before it starts and once it stopped.
  virtual Status Readable() const = 0;
};
}  // namespace internal

// A claim on the informer of one kind. While any lease of a kind lives, its informer stays
// in the cache and runs whenever the cache does; when the last lease goes, the informer
// stops and is forgotten. Movable; released on destruction, harmlessly after the cache.
class InformerLease {
 public:
  InformerLease() = default;
  InformerLease(InformerLease&& other) noexcept = default;
  InformerLease& operator=(InformerLease&& other) noexcept;
  InformerLease(const InformerLease&) = delete;
  InformerLease& operator=(const InformerLease&) = delete;
  ~InformerLease() { Release(); }

  explicit operator bool() const { return informer_ != nullptr; }
  Informer& operator*() const { return *informer_; }
  Informer* operator->() const { return informer_.get(); }
  const GroupVersionKind& GVK() const { return gvk_; }
  // Whether objects of the kind live in namespaces; reads of a cluster-scoped kind ignore
  // the namespace they are given.
  bool Namespaced() const { return namespaced_; }
  // Ends the claim now; the lease is empty afterwards.
  void Release();

  // Reads from the informer's store once it has synced; they fail at once while the cache
  // is not running. A missing object is NotFound with the server's text.
  Result<CachedPtr> Get(const Context& ctx, std::string_view namespace_, std::string_view name) const;
  Result<std::vector<CachedPtr>> List(const Context& ctx, std::string_view namespace_ = "",
                                      const Store::Filter& filter = {}) const;
  // The objects the named field index files under value (see InformerCache::IndexField).
  Result<std::vector<KeyedObject>> ListByIndex(const Context& ctx, std::string_view index,
                                               std::string_view value) const;
  // What the reads above check first: fails at once while the cache is not running, and
  // waits for the informer's first list otherwise. After it, the informer's store can be
  // read directly.
  Status Readable(const Context& ctx) const;
  // The error a read of a missing object gives, in the server's words.
  Error NotFound(std::string_view name) const;

 private:
  friend class InformerCache;
  InformerLease(std::weak_ptr<internal::LeaseRegistry> registry, std::shared_ptr<Informer> informer,
                GroupVersionKind gvk, std::string group_resource, bool namespaced)
      : registry_(std::move(registry)),
        informer_(std::move(informer)),
        gvk_(std::move(gvk)),
        group_resource_(std::move(group_resource)),
        namespaced_(namespaced) {}

  std::weak_ptr<internal::LeaseRegistry> registry_;
  std::shared_ptr<Informer> informer_;
  GroupVersionKind gvk_;
  std::string group_resource_;  // for the text of NotFound
  bool namespaced_ = false;
};

// Hands out informer leases: all that sources and the watch manager need of a cache.
class InformerProvider {
 public:
  virtual ~InformerProvider() = default;
  // A lease on the kind's informer, created on first request (and started if the cache
  // runs); fails for a kind the server does not serve and once the cache stopped.
  virtual Result<InformerLease> AcquireInformer(const GroupVersionKind& gvk) = 0;
  // The kind has left the kinds watched at run time (the watch manager's last registrar let
  // go of it), and its type may go next: leases held on it only to serve reads are given
  // up, so that its informer stops unless a lease that needs its events remains.
  virtual void KindUnwatched(const GroupVersionKind& gvk) { (void)gvk; }
};

}  // namespace kube
