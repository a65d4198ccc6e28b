#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "support/temp_dir.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX has the program declare it; unistd.h does
                        // only under _GNU_SOURCE

namespace kube::testing {

// Runs build/bin/kube-sim as a child process for one test (or one suite) and waits until
// it has written its kubeconfigs, which name the URL, the CA and a bearer token: the client
// kubeconfig (a service account's under --rbac) and the admin one, for set-up. The
// process is terminated and reaped on destruction. Its output goes to a log file in the
// fixture's folder, quoted by Error() when start-up fails.
class KubeSimProcess {
 public:
  static std::string BinaryPath() { return std::string(RULEWARDEN_BINARY_DIR) + "/bin/kube-sim"; }
  static bool Available() { return ::access(BinaryPath().c_str(), X_OK) == 0; }

  explicit KubeSimProcess(std::vector<std::string> extra_args = {},
                          std::chrono::seconds startup_timeout = std::chrono::seconds(30)) {
    kubeconfig_ = dir_.Path("kubeconfig");
    admin_kubeconfig_ = dir_.Path("admin-kubeconfig");
    log_ = dir_.Path("kube-sim.log");
    // kube-sim writes the admin kubeconfig first, so waiting for the other one suffices.
    std::vector<std::string> args{BinaryPath(), "--kubeconfig-out", kubeconfig_, "--admin-kubeconfig-out",
                                  admin_kubeconfig_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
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
      error_ = "cannot start " + BinaryPath() + ": " + std::strerror(rc);
      pid_ = -1;
      return;
    }
    auto until = std::chrono::steady_clock::now() + startup_timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (std::filesystem::exists(kubeconfig_)) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "kube-sim exited before serving: " + logText();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "kube-sim wrote no kubeconfig in time: " + logText();
  }

  KubeSimProcess(const KubeSimProcess&) = delete;
  KubeSimProcess& operator=(const KubeSimProcess&) = delete;

  ~KubeSimProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 250; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& KubeconfigPath() const { return kubeconfig_; }
  // The kubeconfig whose token may do anything; the same rights as KubeconfigPath()'s
  // unless kube-sim runs with --rbac.
  const std::string& AdminKubeconfigPath() const { return admin_kubeconfig_; }
  // Admin connection settings from the kubeconfig kube-sim wrote, as the agent looks them up.
  kube::Result<kube::RestConfig> RestConfig() const {
    kube::ConfigSources sources;
    sources.kubeconfig_flag = admin_kubeconfig_;
    return kube::LoadRestConfig(sources);
  }
  // A direct client connected with those settings.
  kube::Result<std::shared_ptr<kube::DirectClient>> Client() const {
    auto config = RestConfig();
    if (!config) return kube::Fail(std::move(config).error());
    return kube::NewDirectClient(*config);
  }
  // A folder that lives as long as the process, for files a test needs beside it.
  const TempDir& Dir() const { return dir_; }

  std::string logText() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  TempDir dir_;
  std::string kubeconfig_;
  std::string admin_kubeconfig_;
  std::string log_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace kube::testing
