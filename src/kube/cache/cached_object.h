#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/json.h"
#include "kube/core/labels.h"

namespace kube {

// Cached objects handed to readers and event handlers are immutable DOMs shared between
// them; readers copy before changing one.
using ObjectPtr = std::shared_ptr<const Json>;

// One object as the cache keeps it: a compact binary encoding (MessagePack, which keeps
// integers and floats apart as the JSON text did) plus what indexes and selectors read
// without decoding it. A DOM per cached object costs about six times the object's JSON
// bytes; the encoding costs less than one.
//
// The DOM is built on demand and shared while any reader holds it, so readers of one
// object at one time decode it once, and nothing of it stays once they let go.
class CachedObject {
 public:
  // Encodes `object`. The given DOM is what readers share while it lives.
  static std::shared_ptr<const CachedObject> From(ObjectPtr object);

  // The object's DOM, shared with other readers that hold it.
  ObjectPtr Object() const;
  // A private copy of the object, decoded straight into the result when no reader holds it.
  Json Copy() const;

  const std::string& ResourceVersion() const { return resource_version_; }
  const LabelSet& Labels() const { return labels_; }
  std::size_t EncodedSize() const { return encoded_.size(); }

  explicit CachedObject(const Json& object);

 private:
  Json decode() const;

  std::vector<std::uint8_t> encoded_;
  std::string resource_version_;
  LabelSet labels_;
  mutable std::atomic<std::weak_ptr<const Json>> shared_;
};

using CachedPtr = std::shared_ptr<const CachedObject>;

}  // namespace kube
