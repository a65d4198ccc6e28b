#pragma once

#include <optional>
#include <string>

#include "kube/client/rest_config.h"
#include "kube/core/result.h"

namespace kube {

// Where the connection settings may come from. FromProcess reads the real environment;
// tests build one by hand to point every root at a temporary folder.
struct ConfigSources {
  std::string kubeconfig_flag;  // the "kubeconfig" option; used alone when set
  std::string kubeconfig_env;   // $KUBECONFIG, a ':'-separated list
  std::string home_dir;         // for ~/.kube/config
  std::string service_host;     // $KUBERNETES_SERVICE_HOST
  std::string service_port;     // $KUBERNETES_SERVICE_PORT
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";

  static ConfigSources FromProcess(std::string kubeconfig_flag);
};

// The lookup: the flag's file; else, when KUBECONFIG is empty, the in-cluster service
// account; else the files KUBECONFIG names, or ~/.kube/config. No request throttling is
// configured on the result.
Result<RestConfig> LoadRestConfig(const ConfigSources& sources);

// In-cluster settings from the service host and port and the service-account files.
Result<RestConfig> InClusterRestConfig(const ConfigSources& sources);

}  // namespace kube
