#include "clustermetadata/pod_namespace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kube/client/file_read.h"

namespace rulewarden::clustermetadata {

kube::Result<std::string> GetPodNamespace() { return GetPodNamespace(kPodNamespaceFile); }

kube::Result<std::string> GetPodNamespace(const std::string& namespace_file) {
  if (const char* value = std::getenv("POD_NAMESPACE"); value != nullptr && *value != '\0') return std::string(value);
  struct stat info {};
  if (::stat(namespace_file.c_str(), &info) != 0) {
    int err = errno;
    kube::Error cause("stat " + namespace_file + ": " + std::strerror(err),
                      err == ENOENT ? kube::ErrorKind::NotFound : kube::ErrorKind::Unknown);
    if (err == ENOENT) {
      return kube::Fail(kube::Wrap(cause, "not running in-cluster, please set environment variable 'POD_NAMESPACE'"));
    }
    return kube::Fail(kube::Wrap(cause, "check namespace file"));
  }
  auto content = kube::ReadWholeFile(namespace_file);
  if (!content) return kube::Fail(kube::Wrap(content.error(), "read namespace file"));
  return *content;
}

}  // namespace rulewarden::clustermetadata
