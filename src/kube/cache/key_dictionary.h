#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kube {

// The object keys the cache's encoding writes as small numbers instead of text. Objects of
// one kind repeat the same keys ("metadata", "ownerReferences", "policyDefinitionName"...)
// in every copy, where they take a third or more of the bytes; a cached object refers to
// them instead. Process wide, append only: an id once handed out names its key for good,
// since encoded objects hold it. Bounded in count and in key length, as keys come from
// outside (label keys, data keys); a key that does not fit stays text, which costs bytes,
// never correctness. Safe for concurrent use; lookups by id take no lock.
class KeyDictionary {
 public:
  static constexpr std::size_t kCapacity = 4096;
  static constexpr std::size_t kMaxKeyBytes = 64;

  static KeyDictionary& Shared();

  // The key's id, if it has one.
  std::optional<std::uint16_t> Find(std::string_view key) const;
  // The key's id, added now if need be; nothing when the key is too long or the
  // dictionary is full.
  std::optional<std::uint16_t> Intern(std::string_view key);
  // The key with this id; null for an id never handed out.
  const std::string* At(std::uint32_t id) const;
  std::size_t Size() const;

  KeyDictionary();
  ~KeyDictionary();
  KeyDictionary(const KeyDictionary&) = delete;
  KeyDictionary& operator=(const KeyDictionary&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace kube
