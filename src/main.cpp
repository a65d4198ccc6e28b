// The agent's entry point: reads the command line, wires the process to the termination
// signals, builds the logger, then starts the agent against its cluster.

#include <iostream>
#include <string>

#include "kube/client/config_flags.h"
#include "kube/core/context.h"
#include "kube/flags/flag_set.h"
#include "kube/log/global.h"
#include "kube/log/logger.h"
#include "kube/signals/signal_context.h"

namespace rulewarden {
namespace {

// Exit statuses of the process.
constexpr int kExitFatal = 1;
constexpr int kExitCommandLine = 2;

struct Options {
  std::string metrics_addr;
  std::string log_level;
  kube::client::ConfigFlags connection;
};

int run(int argc, char** argv) {
  Options options;
  kube::flags::FlagSet command_line(argc > 0 ? argv[0] : "rulewarden");
  command_line.StringVar(&options.metrics_addr, "metrics-addr", ":8080",
                         "The address the metric endpoint binds to.");
  command_line.StringVar(&options.log_level, "log-level", "",
                         "Set log level (debug/info/warn/error). default=info.");
  kube::client::RegisterConfigFlags(command_line, options.connection);
  if (auto parsed = command_line.Parse(argc, argv); !parsed) {
    return kube::flags::ExitStatus(parsed.error());  // the parser has printed why
  }
  auto level = kube::log::ParseLevel(options.log_level);
  if (!level) {
    std::cerr << level.error().Message() << '\n';
    return kExitCommandLine;
  }

  [[maybe_unused]] kube::Context ctx = kube::signals::SetupSignalContext();

  kube::log::Logger logger = kube::log::NewProduction(kube::log::AtomicLevel(*level));
  kube::log::SetGlobal(logger);

  logger.Info("setting up client for manager");
  // The API client, the controller manager and the controllers are not part of this
  // build yet, so there is nothing to connect with: say so rather than pretend to run.
  logger.Error(kube::Error("no cluster connection: this build does not contain the API client yet"),
               "unable to set up client config");
  return kExitFatal;
}

}  // namespace
}  // namespace rulewarden

int main(int argc, char** argv) { return rulewarden::run(argc, argv); }
