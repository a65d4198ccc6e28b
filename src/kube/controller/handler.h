#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kube/cache/store.h"
#include "kube/controller/request.h"
#include "kube/controller/workqueue/sink.h"

namespace kube {

// Takes the reconcile requests of a controller; its queue.
using RequestSink = QueueSink<Request>;

// Turns events about objects into reconcile requests.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Create(const ObjectPtr& object, RequestSink& queue) = 0;
  virtual void Update(const ObjectPtr& old_object, const ObjectPtr& new_object, RequestSink& queue) = 0;
  virtual void Delete(const ObjectPtr& object, RequestSink& queue) = 0;
  virtual void Generic(const ObjectPtr& object, RequestSink& queue) = 0;
};

// Handlers that compute the requests from one object, whatever the event.
class MappingHandler : public EventHandler {
 public:
  void Create(const ObjectPtr& object, RequestSink& queue) override { enqueue(object, queue); }
  void Update(const ObjectPtr& old_object, const ObjectPtr& new_object, RequestSink& queue) override;
  void Delete(const ObjectPtr& object, RequestSink& queue) override { enqueue(object, queue); }
  void Generic(const ObjectPtr& object, RequestSink& queue) override { enqueue(object, queue); }

 protected:
  virtual std::vector<Request> Map(const Json& object) const = 0;

 private:
  void enqueue(const ObjectPtr& object, RequestSink& queue) const;
};

// Enqueues the object itself.
std::shared_ptr<EventHandler> EnqueueRequestForObject();

// Enqueues the owners of the given group and kind named by the object's owner references
// (only the controlling owner when only_controller). A cluster-scoped owner is requested
// without a namespace, a namespaced one in the object's namespace.
std::shared_ptr<EventHandler> EnqueueRequestForOwner(std::string owner_group, std::string owner_kind,
                                                     bool owner_namespaced, bool only_controller = true);

// Enqueues whatever the function returns for the object.
using MapFunc = std::function<std::vector<Request>(const Json& object)>;
std::shared_ptr<EventHandler> EnqueueRequestsFromMapFunc(MapFunc map);

}  // namespace kube
