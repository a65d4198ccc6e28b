#pragma once

#include "kube/core/context.h"

namespace kube {

// A context that ends when ctx ends or when lifetime is cancelled, whichever comes first:
// for work whose caller chose not to be bounded (a background context) but that must still
// end with the object or process that runs it. The link lasts as long as this object;
// destroying it releases the derived context.
class LinkedContext {
 public:
  LinkedContext(const Context& ctx, const Context& lifetime);
  ~LinkedContext() { cancel_(); }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;

  const Context& Get() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  Context::Registration link_;
};

}  // namespace kube
