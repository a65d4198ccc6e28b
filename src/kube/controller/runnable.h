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
  // Whether it may run only in the elected leader, as controllers do (the default). With
  // leader election off every runnable runs at once; with it on, followers run only those
  // that answer false (the cache, the endpoints), so that they are ready to take over.
  virtual bool NeedLeaderElection() const { return true; }
};

}  // namespace kube
