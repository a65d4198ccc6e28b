#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "support/tls_material.h"

namespace kube::testing {

// An httplib HTTPS server on a free loopback port, for exercising the client's transport
// before or beside kube-sim. Register handlers on server() before Start(). When
// require_client_cert is set, only clients with a certificate of the test CA get through.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TlsMaterial& tls, bool require_client_cert = false) {
    X509_STORE* store = nullptr;
    if (require_client_cert) {
      store = X509_STORE_new();
      X509_STORE_add_cert(store, tls.ca.cert.get());
    }
    // httplib takes ownership of the store, not of the certificate and key.
    server_ = std::make_unique<httplib::SSLServer>(tls.server.cert.get(), tls.server.key.get(), store);
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_->set_keep_alive_max_count(1000);
  }

  ~HttpsTestServer() { Stop(); }

  httplib::SSLServer& server() { return *server_; }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace kube::testing
