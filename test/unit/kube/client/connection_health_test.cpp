// Dead connections: a server that holds the connection open but says nothing more must
// not hold a request or a watch forever, while a watch that is merely quiet within the
// timeout it asked for lives on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kube/client/direct_client.h"
#include "kube/client/http_watch_stream.h"
#include "kube/client/rest_client.h"
#include "support/kube_sim_suite.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1, reads each request head, answers it with `preamble`
// (possibly nothing) and then stays silent with the connection open: a stopped server
// process, as the client sees it.
class SilentServer {
 public:
  explicit SilentServer(std::string preamble) : preamble_(std::move(preamble)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }

  ~SilentServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept
    {
      std::lock_guard lock(mu_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);  // wakes a read
    }
    thread_ = {};
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }

 private:
  void serve() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        connections_.push_back(fd);
      }
      if (preamble_.empty()) continue;
      std::string head;
      char buffer[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (::write(fd, preamble_.data(), preamble_.size()) < 0) return;
    }
  }

  std::string preamble_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> connections_;
  std::jthread thread_;
};

constexpr char kWatchResponseHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ConnectionHealthTest, RequestsAndWatchesToASilentServerFailInsteadOfHanging) {
  struct Case {
    std::string name;
    std::string preamble;  // what the server says before falling silent
    bool watch;
  };
  const std::vector<Case> cases = {
      {"a request that gets no response", "", false},
      {"a watch that gets no response", "", true},
      {"a watch whose response began", kWatchResponseHead, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentServer server(c.preamble);
    ASSERT_NE(server.port(), 0);
    RestConfig config;
    config.host = "http://127.0.0.1:" + std::to_string(server.port());
    config.health.idle_timeout = 500ms;
    config.health.watch_idle_grace = 500ms;
    auto client = RestClient::New(config);
    ASSERT_TRUE(client);
    // Only a limit of the client can end the call before this deadline.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    ScopedCancel release(cancel);

    RestRequest request;
    request.path = "/api/v1/namespaces/default/configmaps";
    std::optional<Error> err;
    if (!c.watch) {
      auto response = (*client)->Do(ctx, request);
      ASSERT_FALSE(response);
      err = response.error();
    } else {
      request.query = {{"watch", "true"}, {"timeoutSeconds", "1"}};
      auto body = (*client)->Stream(ctx, request);
      if (!body) {
        err = body.error();
      } else {
        HttpWatchStream events(std::move(*body));
        auto next = events.Next(ctx);
        ASSERT_FALSE(next);
        err = next.error();
      }
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrorKind::Transport)) << err->Message();
    EXPECT_NE(err->Message().find("no data received"), std::string::npos) << err->Message();
  }
}

class QuietWatchTest : public testing::KubeSimSuite<QuietWatchTest> {};

TEST_F(QuietWatchTest, AWatchWithoutEventsWithinItsTimeoutEndsCleanly) {
  auto config = sim_->RestConfig();
  ASSERT_TRUE(config) << config.error().Message();
  // Well below the watch's own timeout, and still not in the way: the limit counts the
  // timeout the server was asked for.
  config->health.idle_timeout = 200ms;
  config->health.watch_idle_grace = 3s;
  auto client = NewDirectClient(*config);
  ASSERT_TRUE(client) << client.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  ScopedCancel release(cancel);

  WatchOptions options;
  options.namespace_name = "quiet-watch";
  options.timeout_seconds = 2;
  auto watch = (*client)->Watch(ctx, {"", "v1", "ConfigMapList"}, options);
  ASSERT_TRUE(watch) << watch.error().Message();
  auto next = (*watch)->Next(ctx);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FALSE(next->has_value());
}

}  // namespace
}  // namespace kube
