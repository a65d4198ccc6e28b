#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kube/core/json.h"
#include "kube/core/labels.h"

namespace kube::sim {

// One stored object: the JSON tree, its encoding (reused by every list and watch that
// sends it) and the fields selectors look at. Immutable once stored.
struct StoredObject {
  Json obj;
  std::string text;
  LabelSet labels;
  std::string ns;
  std::string name;
  std::string uid;
  std::uint64_t rv = 0;
};
using ObjectPtr = std::shared_ptr<const StoredObject>;

ObjectPtr MakeStored(Json obj);

enum class EventType { Added, Modified, Deleted };
std::string_view EventTypeName(EventType type);

// A committed change, as watchers and the built-in controllers see it.
struct StoreEvent {
  EventType type;
  std::uint64_t rv;
  std::string storageKey;
  ObjectPtr object;    // the new state; for Deleted the last state at the delete's version
  ObjectPtr previous;  // the state before, for Modified and Deleted
};

struct Selectors {
  std::string ns;  // empty: all namespaces
  Selector labels;
  FieldSelector fields;

  bool Matches(const StoredObject& o) const {
    return (ns.empty() || o.ns == ns) && labels.Matches(o.labels) && fields.Matches(o.name, o.ns);
  }
};

// The encoded watch event line (with its trailing newline) of an object.
std::string WatchLine(std::string_view type, const std::string& objectText);
// The object's encoding served at another version of the same resource.
std::string RenderAt(const StoredObject& o, const std::string& apiVersion);

}  // namespace kube::sim
