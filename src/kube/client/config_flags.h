#pragma once

#include <string>

#include "kube/flags/flag_set.h"

namespace kube::client {

// The command-line part of the connection-settings lookup.
struct ConfigFlags {
  // A kubeconfig file that takes precedence over in-cluster and default kubeconfig settings.
  std::string kubeconfig;
};

// Registers the lookup's options on a process command line; `flags` receives the values
// and must outlive the Parse.
inline void RegisterConfigFlags(flags::FlagSet& flag_set, ConfigFlags& flags) {
  flag_set.StringVar(&flags.kubeconfig, "kubeconfig", "",
                     "Paths to a kubeconfig. Only required if out-of-cluster.");
}

}  // namespace kube::client
