#pragma once

#include <optional>
#include <vector>

#include <httplib.h>

namespace kube::sim {

// The accepted socket that carries a request. The HTTP library does not hand it to handlers,
// but a watch must notice when its client goes away while no event is due. Over TLS it is
// the socket whose handshake this thread ran last (NoteTlsHandshake), checked against the
// request's two endpoints; otherwise the open descriptors are searched for those endpoints.
// The descriptor stays valid until the handler's response is finished, since the library
// closes it only then.
std::optional<int> ConnectionSocketOf(const httplib::Request& req);

// An info callback for the server's TLS context (SSL_CTX_set_info_callback) that notes each
// finished handshake's socket for ConnectionSocketOf.
void NoteTlsHandshake(const SSL* ssl, int where, int ret);

// The descriptors open in this process now, from /proc/self/fd.
std::vector<int> OpenDescriptors();

// Whether the client has closed or reset the connection. A client of a streamed response
// sends nothing more, so an end of its stream means it is gone.
bool ClientHasGone(int socket);

}  // namespace kube::sim
