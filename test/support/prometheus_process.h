#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kube/core/json.h"
#include "support/temp_dir.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has the program declare it; unistd.h does
                        // only under _GNU_SOURCE

namespace kube::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Debian's Prometheus server run for one test: on a free loopback port, with the config the
// test writes and a data folder of its own (both in a temporary folder removed afterwards),
// its output in a log file there. Stopped by its PID with SIGTERM, which Prometheus answers
// with a clean shutdown; SIGKILL only if it has not ended after 30 s.
class PrometheusProcess {
 public:
  static constexpr char kBinary[] = "/usr/bin/prometheus";
  static bool Available() { return ::access(kBinary, X_OK) == 0; }

  explicit PrometheusProcess(const std::string& config) {
    port_ = FreeLoopbackPort();
    const std::string config_file = dir_.Write("prometheus.yml", config);
    log_ = dir_.Path("prometheus.log");
    std::vector<std::string> args{kBinary, "--config.file=" + config_file, "--storage.tsdb.path=" + dir_.Path("data"),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      error_ = std::string("cannot start prometheus: ") + std::strerror(rc);
      pid_ = -1;
    }
  }

  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;
  ~PrometheusProcess() { Stop(); }

  // Waits until /-/ready answers 200; false (with Error() set) when the process ended or the
  // deadline passed first.
  bool WaitReady(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (error_.empty()) {
      auto ready = Client().Get("/-/ready");
      if (ready && ready->status == 200) return true;
      if (ended()) {
        error_ = "prometheus ended before it was ready: " + LogText();
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        error_ = "prometheus was not ready in time: " + LogText();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // The "data" of a GET on the HTTP API (path with its query), null when the request fails
  // or its status is not "success".
  Json Api(const std::string& path_and_query) {
    auto response = Client().Get(path_and_query);
    if (!response || response->status != 200) return nullptr;
    auto body = ParseJson(response->body);
    if (!body || body->value("status", "") != "success") return nullptr;
    return (*body)["data"];
  }

  // SIGTERM, then waits for the exit; true when it ended cleanly (status 0) of itself.
  bool Stop() {
    if (pid_ <= 0) return stopped_cleanly_;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pid_ = -1;
    stopped_cleanly_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return stopped_cleanly_;
  }

  int Port() const { return port_; }
  const std::string& Error() const { return error_; }
  std::string LogText() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(10));
    return client;
  }
  bool ended() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return pid_ <= 0;
  }

  TempDir dir_;
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool stopped_cleanly_ = false;
  std::string error_;
};

}  // namespace kube::testing
