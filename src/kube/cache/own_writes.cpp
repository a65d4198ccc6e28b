#include "kube/cache/own_writes.h"

#include <algorithm>
#include <memory>

namespace kube {

void OwnWrites::Updated(const GroupVersionKind& gvk, const NamespacedName& key, std::string_view replaced,
                        const Json& answer) {
  const std::string answered = GetResourceVersion(answer);
  if (replaced.empty() || answered.empty() || answered == replaced) {
    Forget(gvk, key);
    return;
  }
  // Encoded before the lock: the one costly step, and the form the cache's readers take.
  auto encoded = std::make_shared<const CachedObject>(answer);
  std::lock_guard lock(mu_);
  std::vector<std::string> chain;
  auto it = entries_.find({gvk, key});
  if (it != entries_.end()) {
    // An update over this client's own last answer continues its chain: the cache may
    // still hold any version before it.
    if (it->second.answer->ResourceVersion() == replaced) chain = std::move(it->second.replaced);
    eraseLocked(it);
  }
  if (encoded->EncodedSize() > budget_) return;
  chain.emplace_back(replaced);
  if (chain.size() > kMaxChain) chain.erase(chain.begin(), chain.end() - kMaxChain);
  order_.emplace_back(gvk, key);
  bytes_ += encoded->EncodedSize();
  entries_.emplace(order_.back(), Entry{std::move(chain), std::move(encoded), std::prev(order_.end())});
  count_.store(entries_.size(), std::memory_order_relaxed);
  while (bytes_ > budget_ && !order_.empty()) eraseLocked(entries_.find(order_.front()));
}

void OwnWrites::Forget(const GroupVersionKind& gvk, const NamespacedName& key) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find({gvk, key}); it != entries_.end()) eraseLocked(it);
}

CachedPtr OwnWrites::Newest(const GroupVersionKind& gvk, const NamespacedName& key, CachedPtr cached) {
  if (count_.load(std::memory_order_relaxed) == 0 || !cached) return cached;
  std::lock_guard lock(mu_);
  auto it = entries_.find({gvk, key});
  if (it == entries_.end()) return cached;
  const std::vector<std::string>& replaced = it->second.replaced;
  if (std::find(replaced.begin(), replaced.end(), cached->ResourceVersion()) != replaced.end()) {
    return it->second.answer;
  }
  // The cache has caught up, or holds a version this client did not write: from now on
  // it knows best.
  eraseLocked(it);
  return cached;
}

std::size_t OwnWrites::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void OwnWrites::eraseLocked(std::map<Key, Entry>::iterator it) {
  bytes_ -= it->second.answer->EncodedSize();
  order_.erase(it->second.order);
  entries_.erase(it);
  count_.store(entries_.size(), std::memory_order_relaxed);
}

}  // namespace kube
