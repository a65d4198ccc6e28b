/*
 * Turns object events into reconcile requests. MappingHandler reduces each event to calls of Map,
 * which the three concrete handlers implement: the object itself, its owners, or a caller's
 * function. Create, Delete and Generic map one object, while Update maps the old and new states
 * and joins the results.
 */
#include "kube/controller/handler.h"

#include <algorithm>

namespace kube {

namespace {

class ForObject : public MappingHandler {
 protected:
  std::vector<Request> Map(const Json& object) const override {
    return {Request{GetNamespace(object), GetName(object)}};
  }
};

class ForOwner : public MappingHandler {
 public:
  ForOwner(std::string group, std::string kind, bool namespaced, bool only_controller)
      : group_(std::move(group)), kind_(std::move(kind)), namespaced_(namespaced), only_controller_(only_controller) {}

 protected:
  std::vector<Request> Map(const Json& object) const override {
    std::vector<Request> out;
    const Json* refs = NestedField(object, {"metadata", "ownerReferences"});
    if (refs == nullptr || !refs->is_array()) return out;
    for (const auto& ref : *refs) {
      if (!ref.is_object()) continue;
      // A reference counts as controlling only when its controller field is the boolean true; a
      // missing field or another type is skipped.
      if (only_controller_) {
        auto controller = ref.find("controller");
        if (controller == ref.end() || !controller->is_boolean() || !controller->get<bool>()) {
          continue;
        }
      }
      if (NestedStringOr(ref, {"kind"}) != kind_) continue;
      auto gv = ParseGroupVersion(NestedStringOr(ref, {"apiVersion"}));
      // Only the group is compared, so an owner recorded as apps/v1beta1 still matches a handler
      // for group apps after a move to apps/v1.
      if (!gv || gv->group != group_) continue;
      out.push_back(Request{namespaced_ ? GetNamespace(object) : "", NestedStringOr(ref, {"name"})});
      // An object has at most one controlling owner, so the search can end here.
      if (only_controller_) break;
    }
    return out;
  }

 private:
  std::string group_;
  std::string kind_;
  bool namespaced_;
  bool only_controller_;
};

// On an update with an old state the function runs twice, once for each state, so it should not
// count on one call per event.
class FromMapFunc : public MappingHandler {
 public:
  explicit FromMapFunc(MapFunc map) : map_(std::move(map)) {}

 protected:
  std::vector<Request> Map(const Json& object) const override { return map_(object); }

 private:
  MapFunc map_;
};

}  // namespace

void MappingHandler::Update(const ObjectPtr& old_object, const ObjectPtr& new_object, RequestSink& queue) {
  // Both states count: an owner reference that moved away still concerns the old owner.
  std::vector<Request> requests = Map(*new_object);
  if (old_object) {
    for (auto& r : Map(*old_object)) {
      // If the owner changes from a to b, the requests are b, then a; if it stays b, the old state
      // adds nothing.
      if (std::find(requests.begin(), requests.end(), r) == requests.end()) requests.push_back(r);
    }
  }
  for (const auto& r : requests) queue.Add(r);
}

void MappingHandler::enqueue(const ObjectPtr& object, RequestSink& queue) const {
  // An event without an object enqueues nothing, and Map can rely on a real one.
  if (!object) return;
  for (const auto& r : Map(*object)) queue.Add(r);
}

std::shared_ptr<EventHandler> EnqueueRequestForObject() { return std::make_shared<ForObject>(); }

std::shared_ptr<EventHandler> EnqueueRequestForOwner(std::string owner_group, std::string owner_kind,
                                                     bool owner_namespaced, bool only_controller) {
  return std::make_shared<ForOwner>(std::move(owner_group), std::move(owner_kind), owner_namespaced, only_controller);
}

std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc map) {
  return std::make_shared<FromMapFunc>(std::move(map));
}

}  // namespace kube
