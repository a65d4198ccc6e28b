#include "kube/cache/own_writes.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>

#include "kube/cache/store.h"

namespace kube {

namespace {

// What an entry costs besides the strings and the answer it keeps, so that even a
// delete's entry, a few short strings, counts for something.
constexpr std::size_t kEntryOverhead = 32;

std::optional<std::uint64_t> revision(std::string_view version) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(version.data(), version.data() + version.size(), value);
  if (error != std::errc() || end != version.data() + version.size() || version.empty()) return std::nullopt;
  return value;
}

// Whether a watch at position `watched` has delivered the write that produced `version`.
bool passed(std::string_view watched, std::string_view version) {
  auto at = revision(watched);
  auto written = revision(version);
  return at && written && *at >= *written;
}

bool contains(const std::vector<std::string>& versions, std::string_view version) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// The answer as the cache would hold it.
CachedPtr encode(const Json& answer) {
  Json stripped = answer;
  StripForCache(stripped);
  return std::make_shared<const CachedObject>(stripped);
}

}  // namespace

void OwnWrites::Created(const GroupVersionKind& gvk, const Json& answer) {
  NamespacedName key{GetNamespace(answer), GetName(answer)};
  std::string created = GetResourceVersion(answer);
  std::string uid = GetUID(answer);
  if (created.empty() || uid.empty()) {
    Forget(gvk, key);
    return;
  }
  // Encoded before the lock: the one costly step, and the form the cache's readers take.
  auto encoded = encode(answer);
  MutexLock lock(mu_);
  // Whatever was kept of an earlier incarnation (this client's delete of it) is replaced:
  // the cache holding that incarnation is what the created answer stands in for anyway.
  if (auto it = entries_.find({gvk, key}); it != entries_.end()) eraseLocked(it);
  putLocked({gvk, std::move(key)}, Entry{{}, std::move(encoded), std::move(created), std::move(uid)});
}

void OwnWrites::Updated(const GroupVersionKind& gvk, const NamespacedName& key, std::string_view replaced,
                        const Json& answer) {
  const std::string answered = GetResourceVersion(answer);
  if (replaced.empty() || answered.empty() || answered == replaced) {
    Forget(gvk, key);
    return;
  }
  auto encoded = encode(answer);
  MutexLock lock(mu_);
  Entry entry{{}, std::move(encoded)};
  auto it = entries_.find({gvk, key});
  if (it != entries_.end()) {
    // An update over this client's own last answer continues its chain: the cache may
    // still hold any version before it, or nothing yet after a create. So does one after
    // its own delete (of an object whose finalizers still run): what the delete made
    // obsolete stays so.
    Entry& last = it->second;
    const bool chained = !last.answer || last.answer->ResourceVersion() == replaced;
    // An update over another writer's version of an object this client created (a
    // conflict's retry on the server's copy) keeps the create's stand-in all the same: the
    // cache may still hold nothing under the name, and without it the object would look
    // absent until the watch brings it. What the create answered came before, too.
    const bool created = !last.created.empty();
    if (chained || created) {
      entry.replaced = std::move(last.replaced);
      if (!chained) entry.replaced.push_back(last.answer->ResourceVersion());
      entry.created = std::move(last.created);
      entry.uid = std::move(last.uid);
    }
    eraseLocked(it);
  }
  entry.replaced.emplace_back(replaced);
  putLocked({gvk, key}, std::move(entry));
}

void OwnWrites::Deleted(const GroupVersionKind& gvk, const NamespacedName& key, std::vector<std::string> obsolete) {
  MutexLock lock(mu_);
  std::vector<std::string> versions;
  if (auto it = entries_.find({gvk, key}); it != entries_.end()) {
    // What this client's writes answered or replaced came before its delete.
    versions = std::move(it->second.replaced);
    if (it->second.answer) versions.push_back(it->second.answer->ResourceVersion());
    eraseLocked(it);
  }
  for (auto& version : obsolete) {
    if (!version.empty() && !contains(versions, version)) versions.push_back(std::move(version));
  }
  if (versions.empty()) return;
  putLocked({gvk, key}, Entry{std::move(versions), nullptr});
}

void OwnWrites::Forget(const GroupVersionKind& gvk, const NamespacedName& key) {
  if (Empty()) return;
  MutexLock lock(mu_);
  if (auto it = entries_.find({gvk, key}); it != entries_.end()) eraseLocked(it);
}

CachedPtr OwnWrites::Newest(const GroupVersionKind& gvk, const NamespacedName& key, CachedPtr cached,
                            std::string_view watched) {
  if (Empty()) return cached;
  MutexLock lock(mu_);
  auto it = entries_.find({gvk, key});
  if (it == entries_.end()) return cached;
  const Entry& entry = it->second;
  if (cached && contains(entry.replaced, cached->ResourceVersion())) return entry.answer;
  if (!entry.created.empty() && !passed(watched, entry.created)) {
    if (!cached) return entry.answer;
    if (cached->ResourceVersion() != entry.answer->ResourceVersion()) {
      // Only the UID tells a later version of the created object from an older
      // incarnation still cached; reading it decodes the cached object, so not under the
      // lock.
      CachedPtr answer = entry.answer;
      const std::string uid = entry.uid;
      lock.unlock();
      if (GetUID(*cached->Object()) != uid) return answer;
      lock.lock();
      it = entries_.find({gvk, key});
      if (it != entries_.end() && it->second.answer == answer) eraseLocked(it);
      return cached;
    }
  }
  // The cache has caught up, or holds a version this client did not write: from now on
  // it knows best.
  eraseLocked(it);
  return cached;
}

std::vector<NamespacedName> OwnWrites::Keys(const GroupVersionKind& gvk, std::string_view namespace_) const {
  std::vector<NamespacedName> keys;
  if (Empty()) return keys;
  MutexLock lock(mu_);
  for (auto it = entries_.lower_bound({gvk, {std::string(namespace_), ""}});
       it != entries_.end() && it->first.first == gvk; ++it) {
    if (!namespace_.empty() && it->first.second.namespace_ != namespace_) break;
    keys.push_back(it->first.second);
  }
  return keys;
}

std::size_t OwnWrites::Bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

void OwnWrites::putLocked(Key key, Entry entry) {
  if (entry.replaced.size() > kMaxChain) {
    entry.replaced.erase(entry.replaced.begin(), entry.replaced.end() - kMaxChain);
  }
  entry.cost = kEntryOverhead + key.second.namespace_.size() + key.second.name.size() + entry.created.size() +
               entry.uid.size() + (entry.answer ? entry.answer->EncodedSize() : 0);
  for (const auto& version : entry.replaced) entry.cost += version.size();
  if (entry.cost > budget_) return;
  order_.push_back(key);
  entry.order = std::prev(order_.end());
  bytes_ += entry.cost;
  entries_.emplace(std::move(key), std::move(entry));
  count_.store(entries_.size(), std::memory_order_relaxed);
  while (bytes_ > budget_ && !order_.empty()) eraseLocked(entries_.find(order_.front()));
}

void OwnWrites::eraseLocked(std::map<Key, Entry>::iterator it) {
  bytes_ -= it->second.cost;
  order_.erase(it->second.order);
  entries_.erase(it);
  count_.store(entries_.size(), std::memory_order_relaxed);
}

}  // namespace kube
