#pragma once
// TEMPORARY STUB: replaced by the real logger when the logging branch lands.
#include <string_view>
#include "kube/core/error.h"

namespace kube::log {
class Logger {
 public:
  Logger WithName(std::string_view) const { return *this; }
  template <class... A> Logger WithValues(A&&...) const { return *this; }
  Logger V(int) const { return *this; }
  template <class... A> void Info(std::string_view, A&&...) const {}
  template <class... A> void Error(const kube::Error&, std::string_view, A&&...) const {}
};
inline Logger Global() { return Logger(); }
}  // namespace kube::log
