#pragma once

#include <string>

#include "kube/core/result.h"

namespace rulewarden::clustermetadata {

// The file Kubernetes mounts into every pod with its service account.
inline constexpr const char* kPodNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";
inline constexpr const char* kPodNamespaceEnv = "POD_NAMESPACE";

// Where the pod namespace may come from. FromProcess reads the real environment and names
// the real file; tests build one by hand.
struct PodNamespaceSources {
  std::string pod_namespace_env;  // the value of POD_NAMESPACE; empty when unset
  std::string namespace_file = kPodNamespaceFile;

  static PodNamespaceSources FromProcess();
};

// The namespace the agent's pod runs in: POD_NAMESPACE when set and not empty, else the
// content of the namespace file exactly as read (a trailing line end is kept, as the file
// Kubernetes writes has none).
kube::Result<std::string> GetPodNamespace();
kube::Result<std::string> GetPodNamespace(const PodNamespaceSources& sources);

}  // namespace rulewarden::clustermetadata
