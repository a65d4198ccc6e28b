#include "clustermetadata/pod_namespace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kube/client/file_read.h"

namespace rulewarden::clustermetadata {

PodNamespaceSources PodNamespaceSources::FromProcess() {
  PodNamespaceSources sources;
  if (const char* value = std::getenv(kPodNamespaceEnv)) sources.pod_namespace_env = value;
  return sources;
}

kube::Result<std::string> GetPodNamespace() { return GetPodNamespace(PodNamespaceSources::FromProcess()); }

kube::Result<std::string> GetPodNamespace(const PodNamespaceSources& sources) {
  if (!sources.pod_namespace_env.empty()) return sources.pod_namespace_env;

  struct stat info {};
  if (::stat(sources.namespace_file.c_str(), &info) != 0) {
    int err = errno;
    // Not of kind NotFound: a missing file must not read as a missing API object to callers
    // that end a reconcile quietly on "not found".
    kube::Error cause("stat " + sources.namespace_file + ": " + std::strerror(err));
    if (err == ENOENT) {
      return kube::Fail(
          kube::Wrap(std::move(cause), "not running in-cluster, please set environment variable 'POD_NAMESPACE'"));
    }
    return kube::Fail(kube::Wrap(std::move(cause), "check namespace file"));
  }

  return KUBE_TRY_WRAP(kube::ReadWholeFile(sources.namespace_file), "read namespace file");
}

}  // namespace rulewarden::clustermetadata
