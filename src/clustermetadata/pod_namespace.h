#pragma once

#include <string>

#include "kube/core/result.h"

namespace rulewarden::clustermetadata {

// The file Kubernetes mounts into every pod with its service account.
inline constexpr const char* kPodNamespaceFile = "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The namespace of the agent's pod: $POD_NAMESPACE when set and not empty, else the
// content of the namespace file exactly as read (white space and line ends included).
kube::Result<std::string> GetPodNamespace();
// The same with another namespace file, for tests.
kube::Result<std::string> GetPodNamespace(const std::string& namespace_file);

}  // namespace rulewarden::clustermetadata
