#pragma once

#include <string>

#include "kube/client/config_lookup.h"
#include "kube/client/rest_config.h"
#include "kube/core/result.h"
#include "kube/flags/flag_set.h"

namespace kube::client {

// The command-line part of the connection-settings lookup.
struct ConfigFlags {
  // A kubeconfig file that takes precedence over in-cluster and default kubeconfig settings.
  std::string kubeconfig;

  // Where the lookup reads from: this option, and the process environment (KUBECONFIG,
  // KUBERNETES_SERVICE_HOST/PORT, HOME) for everything else.
  ConfigSources Sources() const { return ConfigSources::FromProcess(kubeconfig); }
};

// Registers the lookup's options on a process command line; `flags` receives the values
// and must outlive the Parse.
inline void RegisterConfigFlags(flags::FlagSet& flag_set, ConfigFlags& flags) {
  flag_set.StringVar(&flags.kubeconfig, "kubeconfig", "", "Paths to a kubeconfig. Only required if out-of-cluster.");
}

// The connection settings the registered options and the environment point at. Each call
// looks them up afresh, so a token or file changed meanwhile is read again.
inline Result<RestConfig> GetConfig(const ConfigFlags& flags) { return LoadRestConfig(flags.Sources()); }

}  // namespace kube::client
