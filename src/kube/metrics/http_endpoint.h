#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kube/core/context.h"
#include "kube/core/result.h"

namespace httplib {
class Server;
}

namespace kube::metrics {

// A small HTTP listener for the process's own endpoints (metrics, health probes): it binds
// "host:port" (":8080" listens on all interfaces, port 0 picks a free port), serves the
// routes its owner installs, and stops with a context. "0" turns it off, and Start then
// only waits for its context.
class HttpEndpoint {
 public:
  // name ("metrics server") starts the texts of its errors; routes installs the handlers.
  HttpEndpoint(std::string name, std::string bind_address, std::function<void(httplib::Server&)> routes);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  bool Enabled() const { return bind_address_ != "0"; }

  // Opens the listening socket, so that a caller learns of a bad or busy address before
  // serving starts. Idempotent; Start calls it when nobody did.
  Status Listen();
  // The port bound by Listen; 0 before.
  int Port() const { return port_; }
  // "host:port" as bound by Listen ("[::]:8080" for every interface); empty before.
  std::string Address() const;

  // Serves until ctx is done; fails when the address cannot be bound or serving stops on
  // its own.
  Status Start(const Context& ctx);

 private:
  std::string name_;
  std::string bind_address_;
  std::function<void(httplib::Server&)> routes_;
  std::unique_ptr<httplib::Server> http_;
  std::string host_;  // as bound
  int port_ = 0;
};

}  // namespace kube::metrics
