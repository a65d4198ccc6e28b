// kube-sim: an in-memory stand-in for the Kubernetes API server, for tests and local runs.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "api_server.h"
#include "sim_options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = kube::sim::ParseSimOptions(args);
  if (!options) {
    std::cerr << options.error().Message() << "\n" << kube::sim::SimUsage();
    return 2;
  }
  if (options->help) {
    std::cout << kube::sim::SimUsage();
    return 0;
  }
  // Block the termination signals before any thread starts, then wait for one on this thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = kube::sim::ApiServer::Create(*options);
  if (!server) {
    std::cerr << "kube-sim: " << server.error().Message() << "\n";
    return 1;
  }
  if (auto s = (*server)->Start(); !s) {
    std::cerr << "kube-sim: " << s.error().Message() << "\n";
    return 1;
  }
  std::cout << (*server)->Address() << std::endl;
  // Written first: a test waiting for the other file then finds this one in place.
  if (!options->adminKubeconfigOut.empty()) {
    if (auto s = (*server)->WriteAdminKubeconfig(options->adminKubeconfigOut); !s) {
      std::cerr << "kube-sim: " << s.error().Message() << "\n";
      return 1;
    }
  }
  if (!options->kubeconfigOut.empty()) {
    if (auto s = (*server)->WriteKubeconfig(options->kubeconfigOut); !s) {
      std::cerr << "kube-sim: " << s.error().Message() << "\n";
      return 1;
    }
  }
  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->Stop();
  return 0;
}
