#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "kube/core/result.h"

namespace kube::sim {

// kube-sim's command line.
struct SimOptions {
  std::string listen = "127.0.0.1:0";
  std::string kubeconfigOut;
  // With rbac (NAMESPACE/NAME) the token of kubeconfigOut is that service account's, held
  // to what RBAC grants it; the one of adminKubeconfigOut may do anything.
  std::string rbac;
  std::string adminKubeconfigOut;
  bool insecureHttp = false;
  std::string version = "v1.31.0";
  std::vector<std::string> apiGroups;  // NAME/VERSION
  bool gatekeeper = false;
  std::vector<std::string> crdDirs;
  std::size_t historySize = 100000;
  std::chrono::seconds bookmarkInterval{60};
  bool help = false;
};

// Parses Go flag syntax: -name=value, -name value, --name=value, --name value; booleans take
// only the =value form. Unknown flags and bad values are errors naming the flag.
Result<SimOptions> ParseSimOptions(const std::vector<std::string>& args);
std::string SimUsage();

}  // namespace kube::sim
