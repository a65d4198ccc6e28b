#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// A bearer token kept in a file that someone else rotates (the kubelet, for bound
// service-account tokens). The file is read again once the copy is older than the refresh
// period, and at the next use after Invalidate (a 401). A failed read keeps the last good
// token.
class FileTokenSource {
 public:
  // client-go's period: one minute less ten seconds of leeway, well inside the kubelet's
  // rotation at 80 % of a ten-minute token life.
  static constexpr Clock::duration kDefaultRefreshPeriod = std::chrono::seconds(50);

  FileTokenSource(std::string path, std::string initial_token, Clock::duration refresh_period = kDefaultRefreshPeriod);

  Result<std::string> Token();
  void Invalidate();

 private:
  const std::string path_;
  const Clock::duration refresh_period_;
  Mutex mu_;
  std::string token_ KUBE_GUARDED_BY(mu_);
  Clock::time_point read_at_ KUBE_GUARDED_BY(mu_){};
  bool stale_ KUBE_GUARDED_BY(mu_) = true;
};

}  // namespace kube
