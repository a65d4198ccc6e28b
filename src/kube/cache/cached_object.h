#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/json.h"
#include "kube/core/labels.h"
#include "kube/core/namespaced_name.h"

namespace kube {

// One object as the cache keeps it: a compact binary encoding (MessagePack, which keeps
// integers and floats apart as the JSON text did, with object keys as ids of a shared
// dictionary) plus what indexes and selectors read without decoding it. A DOM per cached
// object costs about six times the object's JSON bytes; the encoding about two thirds.
//
// The DOM is built on demand and shared while any reader holds it. The most recently read
// single objects are also kept decoded within a small budget, so that an object read again
// and again (an intent on each of its reconciles) is decoded once, while the cache as a
// whole stays compact.
class CachedObject {
 public:
  // Encodes `object`. The given DOM is what readers share while it lives; `keep` counts it
  // among the recently decoded ones, for an object that is likely read soon (the object of
  // a watch event, which its reconcile then reads).
  static std::shared_ptr<const CachedObject> From(ObjectPtr object, bool keep = false);

  // The budget, in estimated DOM bytes, of recently decoded objects kept alive (process
  // wide). Zero keeps none.
  static void SetRecentBudget(std::size_t bytes);
  static constexpr std::size_t kDefaultRecentBudget = 16u << 20;

  // The object's DOM, shared with other readers that hold it. `keep` counts a fresh decode
  // among the recently decoded ones: right for a read of one object, which is likely read
  // again soon; wrong for a scan, which would only push the others out.
  ObjectPtr Object(bool keep = false) const;
  // A private copy of the object, decoded straight into the result when no reader holds it.
  Json Copy() const;

  const std::string& ResourceVersion() const { return resource_version_; }
  const LabelSet& Labels() const;
  std::size_t EncodedSize() const { return size_; }

  explicit CachedObject(const Json& object);

 private:
  Json decode() const;
  std::size_t domCost() const;

  // The cache holds tens of thousands of these, so each member is kept small: the bytes
  // in an allocation of their exact size, and no label map for an object without labels
  // (most of them), where an empty map alone would cost 48 bytes.
  std::unique_ptr<std::uint8_t[]> encoded_;
  std::uint32_t size_ = 0;
  std::string resource_version_;
  std::unique_ptr<const LabelSet> labels_;
  mutable std::atomic<std::weak_ptr<const Json>> shared_;
};

using CachedPtr = std::shared_ptr<const CachedObject>;

// A cached object with its key, so that a reader can pick from a list without decoding
// what it skips. The key comes from the store, which holds it anyway.
struct KeyedObject {
  NamespacedName key;
  CachedPtr object;
};

}  // namespace kube
