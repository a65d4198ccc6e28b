#include "api_server.h"

// A listener restart, as when the API server process behind a load balancer is replaced:
// every connection is cut, the port refuses connections for a while, then serves again
// with the same store.

#include <iostream>
#include <string>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client_connection.h"

namespace kube::sim {

namespace {

// The port a socket is bound to locally; nullopt for anything but an IP socket.
std::optional<int> localPort(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return std::nullopt;
}

// Shuts down every accepted connection on `port`. The HTTP library owns the descriptors and
// closes them once its worker notices; shutting them down makes that prompt, where an idle
// kept-alive connection would otherwise hold its worker until the keep-alive timeout.
void cutConnections(int port) {
  for (int fd : OpenDescriptors()) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) continue;
    if (localPort(fd) == port) ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

void ApiServer::RequestListenerRestart(std::chrono::milliseconds down) {
  {
    kube::MutexLock lock(restart_mu_);
    if (restart_down_) return;
    restart_down_ = down;
  }
  restart_cv_.notify_all();
}

void ApiServer::restartLoop(std::stop_token stop) {
  for (;;) {
    std::chrono::milliseconds down{0};
    {
      kube::MutexLock lock(restart_mu_);
      if (!restart_cv_.wait(lock.native(), stop,
                            [&]() KUBE_REQUIRES(restart_mu_) { return restart_down_.has_value(); }))
        return;
      down = *restart_down_;
    }
    // The request that asked for the restart is answered first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    restartListener(down, stop);
    kube::MutexLock lock(restart_mu_);
    restart_down_.reset();
  }
}

void ApiServer::restartListener(std::chrono::milliseconds down, std::stop_token stop) {
  admin_.CountInjected("restart-listener");
  ++listener_restarts_;
  http_->stop();
  // New requests may still arrive on connections accepted before the stop: cut until the
  // server's workers have all gone.
  while (serving_) {
    cutConnections(port_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (serve_thread_.joinable()) serve_thread_.join();
  {
    kube::MutexLock lock(restart_mu_);
    if (restart_cv_.wait_for(lock.native(), stop, down, [] { return false; }) || stop.stop_requested()) return;
  }
  // The port may linger a moment in the kernel after the old listener closed.
  for (int attempt = 0; attempt < 250; ++attempt) {
    auto opened = openListener();
    if (opened) return;
    if (attempt == 249) std::cerr << "kube-sim: restart listener: " << opened.error().Message() << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kube::sim
