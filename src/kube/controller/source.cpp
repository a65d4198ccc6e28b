#include "kube/controller/source.h"

#include <algorithm>
#include <chrono>

namespace kube {

namespace {

// Adapts cache notifications to a handler bound to one queue.
class QueueFeeder : public ResourceEventHandler {
 public:
  QueueFeeder(std::shared_ptr<EventHandler> handler, RequestSink& queue)
      : handler_(std::move(handler)), queue_(queue) {}
  void OnAdd(const ObjectPtr& object) override { handler_->Create(object, queue_); }
  void OnUpdate(const ObjectPtr& old_object, const ObjectPtr& new_object) override {
    handler_->Update(old_object, new_object, queue_);
  }
  void OnDelete(const ObjectPtr& object) override { handler_->Delete(object, queue_); }

 private:
  std::shared_ptr<EventHandler> handler_;
  RequestSink& queue_;
};

// A server failing for a moment (a 5xx, a throttle, a cut connection) while a source
// resolves its kind is asked again, as controller-runtime's Kind source polls; any other
// error, such as a kind the server does not serve, fails the start at once.
bool transient(const Error& e) {
  switch (e.Kind()) {
    case ErrorKind::TooManyRequests:
    case ErrorKind::Timeout:
    case ErrorKind::ServerTimeout:
    case ErrorKind::ServiceUnavailable:
    case ErrorKind::InternalError:
    case ErrorKind::Transport:
      return true;
    default:
      return e.Code() >= 500;
  }
}

Result<InformerLease> acquireRetrying(const Context& ctx, InformerProvider& cache, const GroupVersionKind& gvk) {
  auto delay = std::chrono::milliseconds(100);
  for (;;) {
    auto lease = cache.AcquireInformer(gvk);
    if (lease || !transient(lease.error()) || !ctx.SleepFor(delay)) return lease;
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(5));
  }
}

}  // namespace

KindSource::KindSource(InformerProvider& cache, GroupVersionKind gvk, std::shared_ptr<EventHandler> handler)
    : cache_(cache), gvk_(std::move(gvk)), handler_(std::move(handler)) {}

KindSource::~KindSource() { Stop(); }

Status KindSource::Start(const Context& ctx, RequestSink& queue) {
  bool leased;
  {
    MutexLock lock(mu_);
    leased = static_cast<bool>(lease_);
  }
  // Resolving the kind may ask the server: not under the lock. A lease taken twice by
  // racing starts is given back after the lock is released.
  InformerLease acquired;
  if (!leased) acquired = KUBE_TRY(acquireRetrying(ctx, cache_, gvk_));
  MutexLock lock(mu_);
  if (started_) return Fail("source of kind " + gvk_.String() + " already started");
  if (!lease_) lease_ = std::move(acquired);
  registration_ = lease_->AddEventHandler(std::make_shared<QueueFeeder>(handler_, queue));
  started_ = true;
  return {};
}

bool KindSource::WaitForSync(const Context& ctx) {
  Informer* informer = nullptr;
  {
    MutexLock lock(mu_);
    if (started_) informer = &*lease_;
  }
  // The lease lives as long as this source, so the informer outlives the wait.
  return informer == nullptr || informer->WaitForSync(ctx);
}

void KindSource::Stop() {
  MutexLock lock(mu_);
  if (!started_) return;
  lease_->RemoveEventHandler(registration_);
  started_ = false;
}

ChannelSource::ChannelSource(std::shared_ptr<EventChannel> channel, std::shared_ptr<EventHandler> handler)
    : channel_(std::move(channel)), handler_(std::move(handler)) {}

ChannelSource::~ChannelSource() { Stop(); }

Status ChannelSource::Start(const Context& ctx, RequestSink& queue) {
  MutexLock lock(mu_);
  if (thread_.joinable()) return Fail("channel source already started");
  auto [run_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::jthread([this, &queue, run_ctx = std::move(run_ctx)] {
    while (auto event = channel_->Receive(run_ctx)) {
      if (event->object) handler_->Generic(event->object, queue);
    }
  });
  return {};
}

void ChannelSource::Stop() {
  MutexLock lock(mu_);
  if (!thread_.joinable()) return;
  cancel_();
  thread_.join();
}

}  // namespace kube
