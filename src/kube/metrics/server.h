#pragma once

#include <string>

#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/metrics/http_endpoint.h"

namespace kube::metrics {

// Serves the process registry in the Prometheus text format under "/metrics". The address
// is "host:port" (":8080" listens on all interfaces, port 0 picks a free port); "0" turns
// the server off, and Start then only waits for its context. A runnable: Start blocks until
// the context is done, then stops serving and returns.
class Server {
 public:
  explicit Server(std::string bind_address);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Enabled() const { return endpoint_.Enabled(); }

  // Opens the listening socket, so that a caller learns of a bad or busy address before
  // serving starts. Idempotent; Start calls it when nobody did.
  Status Listen() { return endpoint_.Listen(); }
  // The port bound by Listen; 0 before.
  int Port() const { return endpoint_.Port(); }
  // "host:port" as bound by Listen ("[::]:8080" for every interface); empty before.
  std::string Address() const { return endpoint_.Address(); }

  // Serves until ctx is done; fails when the address cannot be bound or serving stops on
  // its own.
  Status Start(const Context& ctx) { return endpoint_.Start(ctx); }

 private:
  HttpEndpoint endpoint_;
};

}  // namespace kube::metrics
