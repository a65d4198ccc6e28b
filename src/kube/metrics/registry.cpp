/*
 * Keeps the process-wide registry and the hooks that refresh values before a collection. Collect
 * runs the hooks first and serializes afterwards, so what they record appears in the same output.
 */
#include "kube/metrics/registry.h"

#include <map>
#include <mutex>
#include <utility>

#include <prometheus/text_serializer.h>

#include "kube/core/thread_annotations.h"

namespace kube::metrics {
namespace {

struct Hooks {
  // Held while hooks run, so that unregistering waits for a run in progress.
  Mutex mu;
  // Starts at 1 because id 0 marks a CollectHook that owns no registration, whether
  // default-constructed or moved from.
  std::uint64_t next_id KUBE_GUARDED_BY(mu) = 1;
  std::map<std::uint64_t, std::function<void()>> fns KUBE_GUARDED_BY(mu);
};

Hooks& hooks() {
  static Hooks instance;
  return instance;
}

}  // namespace

prometheus::Registry& Registry() {
  static prometheus::Registry registry;
  return registry;
}

CollectHook::CollectHook(std::function<void()> fn) {
  Hooks& h = hooks();
  MutexLock lock(h.mu);
  id_ = h.next_id++;
  h.fns.emplace(id_, std::move(fn));
}

CollectHook::CollectHook(CollectHook&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

CollectHook& CollectHook::operator=(CollectHook&& other) noexcept {
  if (this != &other) {
    // The temporary takes over the current id and unregisters it on leaving this block; merely
    // overwriting id_ would leave the old function registered.
    CollectHook old(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CollectHook::~CollectHook() {
  if (id_ == 0) return;
  Hooks& h = hooks();
  MutexLock lock(h.mu);
  h.fns.erase(id_);
}

std::string Collect() {
  {
    // The inner scope releases the lock before the slower serialization.
    Hooks& h = hooks();
    MutexLock lock(h.mu);
    for (auto& [id, fn] : h.fns) fn();
  }
  return prometheus::TextSerializer().Serialize(Registry().Collect());
}

}  // namespace kube::metrics
