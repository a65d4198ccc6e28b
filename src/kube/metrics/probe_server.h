#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"
#include "kube/metrics/http_endpoint.h"

namespace kube::healthz {

// One named health or readiness check: success means it passes; an error says why not,
// which is logged but never served.
using Checker = std::function<Status()>;

// Passes whenever the process can answer at all.
Status Ping();

// Serves liveness under "/healthz" and readiness under "/readyz" on a listener of its own,
// as controller-runtime's probe endpoint does: 200 "ok" when every check of the kind
// passes, 500 with a line per check otherwise ("?verbose" lists them on success too);
// "/healthz/<name>" runs one check. No checks of a kind count as passing. The address is
// "host:port"; "" or "0" turns it off.
class ProbeServer {
 public:
  explicit ProbeServer(std::string bind_address);
  ProbeServer(const ProbeServer&) = delete;
  ProbeServer& operator=(const ProbeServer&) = delete;

  bool Enabled() const { return endpoint_.Enabled(); }
  // AlreadyExists when the name is taken for that kind.
  Status AddHealthzCheck(std::string name, Checker check);
  Status AddReadyzCheck(std::string name, Checker check);

  Status Listen() { return endpoint_.Listen(); }
  std::string Address() const { return endpoint_.Address(); }
  int Port() const { return endpoint_.Port(); }
  // Serves until ctx is done, as metrics::HttpEndpoint::Start.
  Status Start(const Context& ctx) { return endpoint_.Start(ctx); }

 private:
  using Checks = std::vector<std::pair<std::string, Checker>>;
  static Status add(Checks& checks, std::string name, Checker check);
  Checks snapshot(const Checks& checks) const;

  mutable Mutex mu_;
  Checks healthz_ KUBE_GUARDED_BY(mu_);
  Checks readyz_ KUBE_GUARDED_BY(mu_);
  metrics::HttpEndpoint endpoint_;  // last: its handlers read the checks above
};

}  // namespace kube::healthz
