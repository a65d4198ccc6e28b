/*
 * Finds the socket under an HTTP request and tells whether its peer is still there. A finished TLS
 * handshake leaves its descriptor in a thread-local variable, which ConnectionSocketOf tries first
 * before it searches all open descriptors. Either way a candidate counts only if its endpoints
 * match the request's.
 */
#include "client_connection.h"

#include <filesystem>
#include <string>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace kube::sim {

namespace {

struct Endpoint {
  std::string host;
  int port = -1;
};

// The numeric flags avoid name lookups and give the address as text that can be compared with the
// request's.
std::optional<Endpoint> endpointOf(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  return Endpoint{host, std::stoi(port)};
}

bool carries(int fd, const httplib::Request& req) {
  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  // Fails for descriptors that are not sockets, which the search over all descriptors will meet.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return false;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return false;
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  // A listening socket has no peer, so it drops out here.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) return false;
  auto l = endpointOf(local, localLen);
  auto p = endpointOf(peer, peerLen);
  return l && p && l->port == req.local_port && p->port == req.remote_port && p->host == req.remote_addr;
}

// The socket of the TLS connection this worker thread serves: the library runs a
// connection's handshake and all its requests on one thread.
thread_local int tlsSocket = -1;

}  // namespace

void NoteTlsHandshake(const SSL* ssl, int where, int) {
  // The callback also runs for other handshake states, hence the bit test.
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) tlsSocket = SSL_get_fd(ssl);
}

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  std::error_code ec;
  // With an error code given, a directory that can't be opened yields an empty list.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    try {
      fds.push_back(std::stoi(entry.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  return fds;
}

std::optional<int> ConnectionSocketOf(const httplib::Request& req) {
  // The number may be left from an earlier connection and since reused, so it is checked again.
  if (tlsSocket >= 0 && carries(tlsSocket, req)) return tlsSocket;
  // Plain HTTP: every open descriptor is asked, at a cost that grows with the connections.
  for (int fd : OpenDescriptors()) {
    if (carries(fd, req)) return fd;
  }
  return std::nullopt;
}

bool ClientHasGone(int socket) {
  // POLLRDHUP is reported only when asked for; the other three flags always are. The zero timeout
  // keeps the call from blocking.
  pollfd p{.fd = socket, .events = POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace kube::sim
