#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kube/core/json.h"

namespace kube::testing {

// Runs build/bin/rulewarden as a child process with the given arguments and a clean
// environment, collecting its standard error (the log) as it is written. On destruction a
// child still running is killed and reaped. With RULEWARDEN_TEST_LOG_DIR set, the log is
// also written to agent-<pid>.log there as it comes, to follow a long test while it runs.
class AgentProcess {
 public:
  static std::string BinaryPath() { return std::string(RULEWARDEN_BINARY_DIR) + "/bin/rulewarden"; }

  AgentProcess(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv_strings{BinaryPath()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    if (rc != 0) {
      error_ = "cannot start " + BinaryPath() + ": " + std::strerror(rc);
      pid_ = -1;
      ::close(err_pipe[0]);
      return;
    }
    if (const char* dir = std::getenv("RULEWARDEN_TEST_LOG_DIR"); dir != nullptr && *dir != '\0') {
      tee_.open(std::string(dir) + "/agent-" + std::to_string(pid_) + ".log", std::ios::app);
    }
    reader_ = std::jthread([this, fd = err_pipe[0]] { readAll(fd); });
  }

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
  }

  bool Started() const { return error_.empty(); }
  pid_t Pid() const { return pid_; }
  const std::string& Error() const { return error_; }

  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit status once the process has ended, after its log has been read to the end;
  // nullopt when it is still running at the timeout or ended by a signal.
  std::optional<int> Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (pid_ <= 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return eof_; });
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // The first log record whose "msg" is message, waiting for it to be written; nullopt
  // when the log ends or the timeout passes without it.
  std::optional<Json> WaitForRecord(const std::string& message,
                                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& record : parsedLocked()) {
        if (record.value("msg", "") == message) {
          found = record;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }

  // Every complete log line, parsed; a line that is not a JSON object becomes a string.
  std::vector<Json> Records() {
    std::lock_guard lock(mu_);
    return parsedLocked();
  }

  // The "msg" of every record, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    for (const auto& record : Records()) {
      messages.push_back(record.is_object() ? record.value("msg", "") : record.dump());
    }
    return messages;
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void readAll(int fd) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (tee_.is_open()) tee_.write(buffer, n).flush();
      std::lock_guard lock(mu_);
      log_.append(buffer, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  std::vector<Json> parsedLocked() const {
    std::vector<Json> records;
    std::istringstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // an unfinished line
      auto parsed = ParseJson(line);
      records.push_back(parsed && parsed->is_object() ? *parsed : Json(line));
    }
    return records;
  }

  pid_t pid_ = -1;
  std::string error_;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  std::ofstream tee_;  // written by the reader thread only
  bool eof_ = false;
  std::jthread reader_;
};

}  // namespace kube::testing
