#include "kube/core/linked_context.h"

#include <tuple>

namespace kube {

LinkedContext::LinkedContext(const Context& ctx, const Context& lifetime) : ctx_(ctx) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // The callback holds only the weak cancel handle, so a late call after destruction is
  // harmless.
  link_ = lifetime.OnCancel([cancel = cancel_] { cancel(); });
}

}  // namespace kube
