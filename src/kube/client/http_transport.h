#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/client/client_options.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Client certificate for this request (PEM); both or neither.
  std::string cert_data;
  std::string key_data;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct TransportSettings {
  std::string ca_data;  // PEM; empty means the system roots
  bool insecure = false;
  std::string tls_server_name;
  std::string user_agent;
  // Keep-alive probes on every connection, and the idle limit of every request until its
  // body ends (a stream may change it once its response has begun).
  ConnectionHealth health;
  // Once cancelled, every request and stream of the transport fails with Canceled.
  Context lifetime = Context::Background();
};

namespace internal {
struct CurlSlot;
class CurlPool;
}  // namespace internal

// A response whose body is still arriving: status and headers are known, the body is read
// piece by piece. Owns its connection until destroyed; not for use by two threads at once.
class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int Status() const;
  std::string Header(const std::string& lower_name) const;
  const std::map<std::string, std::string>& Headers() const;
  // The next piece of the body; std::nullopt once it ended normally. Returns promptly
  // when ctx is done, with its error.
  Result<std::optional<std::string>> Read(const Context& ctx);
  // All of the rest of the body.
  Result<std::string> ReadAll(const Context& ctx);
  // From now on the stream fails once it has received nothing for this long, counted from
  // the last bytes that arrived; zero means no limit.
  void SetIdleTimeout(Clock::duration limit);

 private:
  friend class HttpTransport;
  struct State;
  explicit HttpStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// HTTP/1.1 over libcurl with kept-alive connections. Every call is bounded by its context
// and by the transport's lifetime: a cancel wakes the transfer at once and a deadline ends
// the wait for it. No overall time limit applies, so a watch lasts as long as the server
// keeps it; only silence beyond the idle limit ends a transfer (a Transport error). TLS
// peers are verified unless the settings say insecure. Safe for concurrent use.
class HttpTransport {
 public:
  explicit HttpTransport(TransportSettings settings);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request and reads the whole response, whatever its status.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest request);
  // Sends the request and returns once the response headers are in.
  Result<std::unique_ptr<HttpStream>> Open(const Context& ctx, HttpRequest request);

 private:
  Result<std::unique_ptr<HttpStream>> start(const Context& ctx, HttpRequest request);

  TransportSettings settings_;
  // Idle handles with their open connections; shared with streams, which hand their
  // handle back when they end, even after the transport is gone.
  std::shared_ptr<internal::CurlPool> pool_;
};

}  // namespace kube
