#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

struct ListResult {
  std::vector<Json> items;
  std::string resourceVersion;
};

// List and watch of one kind; what a reflector needs of the API server.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  // Lists every object, following continue tokens.
  virtual Result<ListResult> List(const Context& ctx, const ListOptions& opts) = 0;
  virtual Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx,
                                                     const WatchOptions& opts) = 0;
};

// List and watch of one kind through a client, which must outlive the result.
std::unique_ptr<ListerWatcher> NewClientListerWatcher(Client& client, GroupVersionKind gvk);

}  // namespace kube
