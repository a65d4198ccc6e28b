#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/client/client_options.h"
#include "kube/core/context.h"

namespace kube {

class RequestMetrics;

struct ExecEnvVar {
  std::string name;
  std::string value;
};

// A client-go credential plugin: a command run to obtain a token or a client certificate.
struct ExecConfig {
  std::string api_version;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string command;
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // Never, IfAvailable or Always
};

// Everything needed to reach and authenticate to one API server. Holds secrets: it has no
// printer on purpose, and errors built from it never quote the credential fields.
struct RestConfig {
  std::string host;       // https://host:port, optionally with a path prefix
  std::string ca_data;    // PEM bundle; empty means the system roots
  std::string cert_data;  // PEM client certificate
  std::string key_data;   // PEM client key
  std::string bearer_token;
  std::string bearer_token_file;  // re-read periodically; wins over bearer_token
  std::optional<ExecConfig> exec;
  bool insecure = false;  // skip server certificate verification
  std::string tls_server_name;
  std::string user_agent;
  // Bound on each non-watch request on top of the caller's context; zero means none.
  std::chrono::milliseconds timeout{0};
  // Dead-connection detection; tests shorten the limits.
  ConnectionHealth health;
  // Every request of a client built from this config, and every stream it opened, ends
  // with a Canceled error once this context is cancelled, whatever the request's own
  // context: that is how an owner (the manager, at shutdown) stops requests its callers
  // run under a background context. Copies of the config share it.
  Context lifetime = Context::Background();
  // Counts every request by code, method and host when set.
  std::shared_ptr<RequestMetrics> metrics;
};

// Receives one call per finished HTTP request, in the shape of rest_client_requests_total:
// code is the status code, or "<error>" when no response arrived.
class RequestMetrics {
 public:
  virtual ~RequestMetrics() = default;
  virtual void RequestDone(const std::string& code, const std::string& method, const std::string& host) = 0;
};

// "<program>/<version> (<os>/<arch>) kubernetes-client", the shape client-go gives a
// program's User-Agent. A client whose config names none sends its process's name.
std::string DefaultUserAgent(const std::string& program, const std::string& version);

}  // namespace kube
