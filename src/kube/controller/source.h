#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "kube/cache/informer_lease.h"
#include "kube/controller/channel.h"
#include "kube/controller/handler.h"
#include "kube/core/context.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// Feeds a controller's queue. Start must not block; Stop ends the feeding and is
// idempotent. A controller starts its sources before its workers and stops them on exit.
class Source {
 public:
  virtual ~Source() = default;
  virtual Status Start(const Context& ctx, RequestSink& queue) = 0;
  // True once the source has delivered its initial state; false when ctx ended first.
  virtual bool WaitForSync(const Context&) { return true; }
  virtual void Stop() {}
};

// Events of one kind from the shared cache. The informer's lease, taken at the first Start,
// is held for the life of the source, so the kind stays cached after Stop.
class KindSource : public Source {
 public:
  KindSource(InformerProvider& cache, GroupVersionKind gvk, std::shared_ptr<EventHandler> handler);
  ~KindSource() override;
  Status Start(const Context& ctx, RequestSink& queue) override;
  bool WaitForSync(const Context& ctx) override;
  void Stop() override;

 private:
  InformerProvider& cache_;
  GroupVersionKind gvk_;
  std::shared_ptr<EventHandler> handler_;
  Mutex mu_;
  InformerLease lease_ KUBE_GUARDED_BY(mu_);
  bool started_ KUBE_GUARDED_BY(mu_) = false;
  std::uint64_t registration_ KUBE_GUARDED_BY(mu_) = 0;
};

// An object that changed outside the cache's view of this controller, sent over a channel.
struct GenericEvent {
  ObjectPtr object;
};
using EventChannel = Channel<GenericEvent>;

// Events from a channel, each passed to the handler's Generic. One owned thread drains the
// channel into the queue, so a sender waits only while the channel itself is full.
class ChannelSource : public Source {
 public:
  ChannelSource(std::shared_ptr<EventChannel> channel, std::shared_ptr<EventHandler> handler);
  ~ChannelSource() override;
  Status Start(const Context& ctx, RequestSink& queue) override;
  void Stop() override;

 private:
  std::shared_ptr<EventChannel> channel_;
  std::shared_ptr<EventHandler> handler_;
  Mutex mu_;
  CancelFunc cancel_ KUBE_GUARDED_BY(mu_);
  std::jthread thread_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube
