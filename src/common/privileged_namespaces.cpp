#include "common/privileged_namespaces.h"

#include <algorithm>
#include <array>

namespace rulewarden::common {

namespace {

// NOLINTNEXTLINE(readability-identifier-naming): the name the agent's design gives it
constexpr std::array<std::string_view, 12> exactPrivilegedNamespaces = {"kube-system",
                                                                        "gatekeeper-system",
                                                                        "quarry-system",
                                                                        "mirelle-concierge",
                                                                        "credmint-controller",
                                                                        "fenrik-system",
                                                                        "cert-manager",
                                                                        "istio-system",
                                                                        "stasher",
                                                                        "stasher-oriel-plugin-backupdriver",
                                                                        "windows-gmsa-webhook",
                                                                        "rivulet-collector"};

// NOLINTNEXTLINE(readability-identifier-naming): the name the agent's design gives it
constexpr std::array<std::string_view, 2> prefixPrivilegedNamespaces = {"corvex-system-", "plume-system-"};

}  // namespace

bool IsPrivilegedNamespace(std::string_view name) {
  if (std::find(exactPrivilegedNamespaces.begin(), exactPrivilegedNamespaces.end(), name) !=
      exactPrivilegedNamespaces.end()) {
    return true;
  }
  return std::any_of(prefixPrivilegedNamespaces.begin(), prefixPrivilegedNamespaces.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

}  // namespace rulewarden::common
