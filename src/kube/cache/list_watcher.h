#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// Takes the objects of a list as its pages arrive, so that a large list never exists whole
// as one document.
class ListConsumer {
 public:
  virtual ~ListConsumer() = default;
  virtual void Item(Json item) = 0;
  // The list starts over: drop every item taken so far.
  virtual void Restart() = 0;
};

struct ListResult {
  std::string resourceVersion;
};

// List and watch of one kind; what a reflector needs of the API server.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  // Lists every object into `consumer`, following continue tokens.
  virtual Result<ListResult> List(const Context& ctx, const ListOptions& opts, ListConsumer& consumer) = 0;
  virtual Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const WatchOptions& opts) = 0;
};

// List and watch of one kind through a client, which must outlive the result.
std::unique_ptr<ListerWatcher> NewClientListerWatcher(Client& client, GroupVersionKind gvk);

}  // namespace kube
