#pragma once

#include <functional>
#include <string>

#include "kube/client/config_flags.h"
#include "kube/client/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/scheme.h"
#include "kube/log/logger.h"
#include "startup/stale_violations.h"

namespace rulewarden::startup {

// Exit statuses of the process.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitCommandLine = 2;

// The Lease the replicas compete for, in the agent's own namespace.
inline constexpr const char* kLeaderElectionID = "rulewarden.orrin.corvex.io";

// The command line.
struct Options {
  std::string metrics_addr = ":8080";  // "0" turns the metrics endpoint off
  std::string health_probe_addr;       // empty or "0" turns the probe endpoint off
  bool leader_elect = false;
  std::string log_level;  // empty means info
  kube::client::ConfigFlags connection;
};

// What tests may replace; the defaults are the agent's own.
struct Hooks {
  // The stale-violation sweep, launched in the background.
  std::function<kube::Status(const kube::Context&, const kube::RestConfig&, const kube::Scheme&,
                             const kube::log::Logger&)>
      remove_stale_violations = removeStaleOPAViolations;
};

// The whole process: parses the command line, ties the process context to the
// termination signals, builds the production logger (also the framework's global one) and
// runs the agent. Returns the exit status: 2 for a bad command line, 0 after a help
// request or a normal stop, 1 after a fatal failure.
int Run(int argc, const char* const* argv);

// The agent from the connection settings on: builds the manager, clears the webhook
// leftovers, registers the kinds, the watch manager, discovers the cluster, reads its UID,
// detects a pending detach, launches the stale-violation sweep, registers the controllers
// and runs them until ctx is cancelled, then waits for the sweep. Returns 0 after a normal
// stop and 1 after a fatal failure, which it has logged. A failing sweep ends the process
// at once with status 1. With leader election on, the controllers and the sweep run only
// once this replica is elected, and losing the Lease is a fatal failure.
int RunAgent(const kube::Context& ctx, const Options& options, const kube::log::Logger& logger,
             const Hooks& hooks = {});

}  // namespace rulewarden::startup
