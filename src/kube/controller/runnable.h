#pragma once

#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

// Something the manager runs: Start blocks until ctx is done (or the runnable fails), then
// releases what it holds and returns.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual Status Start(const Context& ctx) = 0;
};

}  // namespace kube
