#include "kube/metrics/http_endpoint.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "kube/core/thread_annotations.h"

namespace kube::metrics {
namespace {

using namespace std::chrono_literals;

// Every open connection holds one worker for as long as it is kept alive, so the pool must
// be larger than the handful of scrapers and probes expected.
constexpr std::size_t kWorkers = 16;
// Long enough for a scraper's next request, short enough that stopping (which waits for
// idle kept-alive connections) stays prompt.
constexpr time_t kKeepAliveSeconds = 1;
constexpr std::size_t kKeepAliveRequests = 1000;

struct HostPort {
  std::string host;
  int port = 0;
};

Result<HostPort> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("address {}: missing port in address", address), ErrorKind::Invalid);
  }
  HostPort result;
  result.host = address.substr(0, colon);
  if (result.host.size() >= 2 && result.host.front() == '[' && result.host.back() == ']') {
    result.host = result.host.substr(1, result.host.size() - 2);
  } else if (result.host.find(':') != std::string::npos) {
    return Fail(fmt::format("address {}: too many colons in address", address), ErrorKind::Invalid);
  }
  std::string_view port = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), result.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || result.port < 0 || result.port > 65535) {
    return Fail(fmt::format("address {}: invalid port", address), ErrorKind::Invalid);
  }
  return result;
}

// Shared with the cancellation callback, which may run after Start has returned.
struct StopSignal {
  Mutex mu;
  std::condition_variable cv;
  bool cancelled KUBE_GUARDED_BY(mu) = false;
  bool exited KUBE_GUARDED_BY(mu) = false;
};

}  // namespace

HttpEndpoint::HttpEndpoint(std::string name, std::string bind_address, std::function<void(httplib::Server&)> routes)
    : name_(std::move(name)), bind_address_(std::move(bind_address)), routes_(std::move(routes)) {}

HttpEndpoint::~HttpEndpoint() {
  // A socket bound by Listen is closed only by httplib's listen loop: run it and stop it.
  if (http_) {
    auto [done, cancel] = WithCancel(Context::Background());
    cancel();
    (void)Start(done);
  }
}

Status HttpEndpoint::Listen() {
  if (!Enabled() || http_) return {};
  HostPort hp = KUBE_TRY(splitHostPort(bind_address_));
  auto http = std::make_unique<httplib::Server>();
  // httplib takes ownership of the pool it is handed as a raw pointer.
  http->new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(kWorkers).release(); };
  http->set_keep_alive_max_count(kKeepAliveRequests);
  http->set_keep_alive_timeout(kKeepAliveSeconds);
  // httplib's default sets SO_REUSEPORT, which lets a second process share the port
  // unnoticed; SO_REUSEADDR alone still allows a quick restart.
  http->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  routes_(*http);
  // An empty host means every interface: IPv6 and IPv4 where the system has both.
  std::vector<std::string> hosts =
      hp.host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{hp.host};
  for (const std::string& host : hosts) {
    if (hp.port == 0) {
      int port = http->bind_to_any_port(host);
      if (port > 0) {
        port_ = port;
        host_ = host;
        break;
      }
    } else if (http->bind_to_port(host, hp.port)) {
      port_ = hp.port;
      host_ = host;
      break;
    }
  }
  if (port_ == 0) {
    return Fail(fmt::format("{}: cannot listen on {}", name_, bind_address_), ErrorKind::Transport);
  }
  http_ = std::move(http);
  return {};
}

std::string HttpEndpoint::Address() const {
  if (port_ == 0) return "";
  if (host_.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_, port_);
  return fmt::format("{}:{}", host_, port_);
}

Status HttpEndpoint::Start(const Context& ctx) {
  if (!Enabled()) {
    ctx.Wait();
    return {};
  }
  KUBE_TRY_VOID(Listen());
  auto signal = std::make_shared<StopSignal>();
  auto registration = ctx.OnCancel([signal] {
    MutexLock lock(signal->mu);
    signal->cancelled = true;
    signal->cv.notify_all();
  });
  std::jthread listener([this, signal] {
    http_->listen_after_bind();
    MutexLock lock(signal->mu);
    signal->exited = true;
    signal->cv.notify_all();
  });
  MutexLock lock(signal->mu);
  auto stop = [&]() KUBE_REQUIRES(signal->mu) { return signal->cancelled || signal->exited || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    while (!signal->cv.wait_until(lock.native(), *deadline, stop)) {
    }
  } else {
    signal->cv.wait(lock.native(), stop);
  }
  bool exited_by_itself = signal->exited;
  // stop() does nothing until the listener has begun accepting, so repeat it until the
  // listener is seen to return.
  while (!signal->exited) {
    lock.unlock();
    http_->stop();
    lock.lock();
    signal->cv.wait_for(lock.native(), 10ms, [&]() KUBE_REQUIRES(signal->mu) { return signal->exited; });
  }
  lock.unlock();
  listener.join();
  http_.reset();
  if (exited_by_itself) {
    return Fail(fmt::format("{} on {} stopped serving", name_, bind_address_), ErrorKind::Transport);
  }
  return {};
}

}  // namespace kube::metrics
