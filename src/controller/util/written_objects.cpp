/*
 * Decides whether a write can be skipped by comparing SHA-256 digests with those of the last
 * write. Remember stores a pair per object: the digest of what was desired and that of what the
 * server returned. Unchanged recomputes both, from the desired and the live object, and needs both
 * to match. A map finds the pair and a list orders the keys by use, both under one mutex.
 */
#include "controller/util/written_objects.h"

#include <openssl/evp.h>

#include "kube/core/object.h"

namespace rulewarden::util {

namespace {

// Builds group, version, kind, namespace and name into one key, such as
// "apps/v1/Deployment/default/web". A cluster-scoped object leaves the namespace part empty,
// giving two slashes in a row.
std::string keyOf(const kube::Json& obj) {
  return kube::NestedStringOr(obj, {"apiVersion"}) + "/" + kube::NestedStringOr(obj, {"kind"}) + "/" +
         kube::GetNamespace(obj) + "/" + kube::GetName(obj);
}

// The digest of the parts of obj that writing desired replaces: labels, annotations,
// owner references and desired's top-level fields but metadata and status.
std::array<unsigned char, 32> digestOf(const kube::Json& desired, const kube::Json& obj) {
  kube::Json parts = kube::Json::object();
  for (const char* field : {"labels", "annotations", "ownerReferences"}) {
    const kube::Json* value = kube::NestedField(obj, {"metadata", field});
    // An absent field is stored as null, so absent and null give the same digest, and a field the
    // live object has lost still changes it.
    parts[std::string("metadata.") + field] = value != nullptr ? *value : kube::Json();
  }
  if (desired.is_object()) {
    // The field names come from desired even when obj is the live object, so a top-level field
    // only the server sets does not count as a difference.
    for (const auto& [field, _] : desired.items()) {
      if (field == "metadata" || field == "status") continue;
      const kube::Json* value = kube::NestedField(obj, {field});
      parts[field] = value != nullptr ? *value : kube::Json();
    }
  }
  const std::string text = kube::DumpJson(parts);
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

bool WrittenObjects::Unchanged(const kube::Json& desired, const kube::Json& live) {
  const std::string key = keyOf(desired);
  {
    kube::MutexLock lock(mu_);
    // Spares the two digests for an object never remembered. They are computed unlocked, so the
    // entry may be evicted or replaced meanwhile, and it is looked up again below.
    if (!entries_.contains(key)) return false;
  }
  const Digest want = digestOf(desired, desired);
  const Digest have = digestOf(desired, live);
  kube::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.desired != want || it->second.written != have) return false;
  ages_.splice(ages_.begin(), ages_, it->second.age);
  return true;
}

void WrittenObjects::Remember(const kube::Json& desired, const kube::Json& written) {
  const std::string key = keyOf(desired);
  const Digest want = digestOf(desired, desired);
  const Digest made = digestOf(desired, written);
  kube::MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.desired = want;
    it->second.written = made;
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return;
  }
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_) {
    // The map entry goes first, since the key is read from the list node that the next line
    // destroys.
    entries_.erase(ages_.back());
    ages_.pop_back();
  }
  // The list node must exist before the entry, which stores an iterator to it.
  ages_.push_front(key);
  entries_.emplace(key, Entry{want, made, ages_.begin()});
}

std::size_t WrittenObjects::Size() const {
  kube::MutexLock lock(mu_);
  return entries_.size();
}

// Built on the first call, which the language makes safe between threads, with the default
// capacity.
WrittenObjects& SharedWrittenObjects() {
  static WrittenObjects instance;
  return instance;
}

}  // namespace rulewarden::util
