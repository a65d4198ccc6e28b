#include "kube/cache/key_dictionary.h"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kube/core/thread_annotations.h"

namespace kube {

struct KeyDictionary::State {
  mutable SharedMutex mu;
  std::deque<std::string> keys KUBE_GUARDED_BY(mu);  // a deque keeps its elements in place as it grows
  std::unordered_map<std::string_view, std::uint16_t> ids KUBE_GUARDED_BY(mu);  // views of keys
  // Published after the key is in place, so a reader given an id from an encoded object
  // finds it without the lock.
  std::array<std::atomic<const std::string*>, kCapacity> slots{};
};

KeyDictionary::KeyDictionary() : state_(new State) {}
KeyDictionary::~KeyDictionary() { delete state_; }

KeyDictionary& KeyDictionary::Shared() {
  // Never destroyed: cached objects that refer to it may outlive static destruction.
  static KeyDictionary* shared = new KeyDictionary;
  return *shared;
}

std::optional<std::uint16_t> KeyDictionary::Find(std::string_view key) const {
  ReaderLock lock(state_->mu);
  if (auto it = state_->ids.find(key); it != state_->ids.end()) return it->second;
  return std::nullopt;
}

std::optional<std::uint16_t> KeyDictionary::Intern(std::string_view key) {
  if (key.size() > kMaxKeyBytes) return std::nullopt;
  if (auto known = Find(key)) return known;
  WriterLock lock(state_->mu);
  if (auto it = state_->ids.find(key); it != state_->ids.end()) return it->second;
  if (state_->keys.size() >= kCapacity) return std::nullopt;
  const auto id = static_cast<std::uint16_t>(state_->keys.size());
  const std::string& kept = state_->keys.emplace_back(key);
  state_->ids.emplace(kept, id);
  state_->slots[id].store(&kept, std::memory_order_release);
  return id;
}

const std::string* KeyDictionary::At(std::uint32_t id) const {
  if (id >= kCapacity) return nullptr;
  return state_->slots[id].load(std::memory_order_acquire);
}

std::size_t KeyDictionary::Size() const {
  ReaderLock lock(state_->mu);
  return state_->keys.size();
}

}  // namespace kube
