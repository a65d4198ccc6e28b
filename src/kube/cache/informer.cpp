#include "kube/cache/informer.h"

#include <algorithm>

#include "kube/core/context_wait.h"

namespace kube {

ObjectPtr Informer::freeze(Json object) const {
  StripForCache(object);
  if (object.is_object()) {
    object["apiVersion"] = gvk_.APIVersion();
    object["kind"] = gvk_.kind;
  }
  return std::make_shared<const Json>(std::move(object));
}

Informer::Informer(GroupVersionKind gvk, std::unique_ptr<ListerWatcher> lister_watcher, log::Logger logger,
                   ReflectorOptions options)
    : gvk_(std::move(gvk)),
      description_(gvk_.String()),
      lister_watcher_(std::move(lister_watcher)),
      logger_(std::move(logger)),
      reflector_(description_, *lister_watcher_, *this, logger_, options) {}

Informer::~Informer() { Stop(); }

void Informer::Start(const Context& ctx) {
  MutexLock lock(run_mu_);
  if (thread_.joinable()) return;
  auto [run_ctx, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::jthread([this, run_ctx = std::move(run_ctx)] {
    reflector_.Run(run_ctx);
    ended_ = true;
    wakeSyncWaiters();
  });
}

void Informer::Stop() {
  MutexLock lock(run_mu_);
  ended_ = true;
  wakeSyncWaiters();
  if (!thread_.joinable()) return;
  cancel_();
  thread_.join();
}

void Informer::wakeSyncWaiters() {
  MutexLock lock(sync_mu_);
  sync_cv_.notify_all();
}

bool Informer::WaitForSync(const Context& ctx) const {
  // A stopped informer never syncs: waiting on would outlast a reader without a deadline.
  MutexLock lock(sync_mu_);
  WaitWithContext(ctx, lock, sync_cv_, [this] { return HasSynced() || ended_; });
  return HasSynced();
}

std::uint64_t Informer::AddEventHandler(std::shared_ptr<ResourceEventHandler> handler) {
  MutexLock lock(dispatch_mu_);
  for (const auto& object : store_.List()) handler->OnAdd(object->Object());
  auto id = next_handler_id_++;
  handlers_.emplace_back(id, std::move(handler));
  return id;
}

void Informer::RemoveEventHandler(std::uint64_t id) {
  MutexLock lock(dispatch_mu_);
  std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

void Informer::dispatch(StoreChange::Type type, const ObjectPtr& old_object, const ObjectPtr& new_object) {
  for (const auto& [id, handler] : handlers_) {
    switch (type) {
      case StoreChange::Type::Added:
        handler->OnAdd(new_object);
        break;
      case StoreChange::Type::Updated:
        handler->OnUpdate(old_object, new_object);
        break;
      case StoreChange::Type::Deleted:
        handler->OnDelete(old_object);
        break;
    }
  }
}

void Informer::dispatch(const StoreChange& change) {
  // Without handlers, nothing is decoded just to be dropped.
  if (handlers_.empty()) return;
  dispatch(change.type, change.old_object ? change.old_object->Object() : nullptr,
           change.new_object ? change.new_object->Object() : nullptr);
}

// Each item is made compact as it arrives, so a list never holds more than a page of DOMs.
void Informer::Item(Json item) {
  ObjectPtr object = freeze(std::move(item));
  listed_.push_back({GetNamespace(*object), GetName(*object), CachedObject::From(object),
                     listed_values_.Intern(store_.IndexValuesOf(*object))});
}

void Informer::Restart() {
  std::vector<Store::Keyed>().swap(listed_);
  listed_values_.Clear();
}

void Informer::Replace(const std::string&) {
  std::vector<Store::Keyed> listed;
  listed.swap(listed_);
  listed_values_.Clear();
  MutexLock lock(dispatch_mu_);
  for (const auto& change : store_.Replace(std::move(listed))) dispatch(change);
}

void Informer::Apply(WatchEvent event) {
  ObjectPtr object = freeze(std::move(event.object));
  std::string ns = GetNamespace(*object);
  std::string name = GetName(*object);
  MutexLock lock(dispatch_mu_);
  if (event.type == "DELETED") {
    // Handlers get the object's last state as the delete event carried it.
    if (store_.Remove(ns, name) && !handlers_.empty()) dispatch(StoreChange::Type::Deleted, object, nullptr);
    return;
  }
  auto change = store_.Upsert(std::move(ns), std::move(name), CachedObject::From(object, true), object.get());
  if (!change || handlers_.empty()) return;
  dispatch(change->type, change->old_object ? change->old_object->Object() : nullptr, object);
}

}  // namespace kube
