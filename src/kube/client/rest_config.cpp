/*
 * Builds a User-Agent from a program name, a version and what uname reports, so that "Linux" on
 * "x86_64" reads as "linux/amd64".
 */
#include "kube/client/rest_config.h"

#include <sys/utsname.h>

#include <cctype>

namespace kube {

std::string DefaultUserAgent(const std::string& program, const std::string& version) {
  std::string os = "linux";
  std::string arch = "unknown";
  utsname info{};
  // If uname fails, the defaults above stand and give "linux/unknown".
  if (uname(&info) == 0) {
    os = info.sysname;
    arch = info.machine;
    for (auto& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (arch == "x86_64") arch = "amd64";
    if (arch == "aarch64") arch = "arm64";
  }
  return program + "/" + version + " (" + os + "/" + arch + ") kubernetes-client";
}

}  // namespace kube
