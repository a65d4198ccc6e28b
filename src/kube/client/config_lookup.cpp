#include "kube/client/config_lookup.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "kube/client/file_read.h"
#include "kube/client/kubeconfig.h"

namespace kube {

namespace {

std::string envOr(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Empty entries are dropped, so "a::b" gives two paths and ":" gives none.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ':')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 address, which a URL needs in brackets to keep its colons
  // apart from the port's: "fd00::1" and "443" give "[fd00::1]:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

ConfigSources ConfigSources::FromProcess(std::string kubeconfig_flag) {
  ConfigSources sources;
  sources.kubeconfig_flag = std::move(kubeconfig_flag);
  sources.kubeconfig_env = envOr("KUBECONFIG");
  sources.home_dir = envOr("HOME");
  sources.service_host = envOr("KUBERNETES_SERVICE_HOST");
  sources.service_port = envOr("KUBERNETES_SERVICE_PORT");
  return sources;
}

Result<RestConfig> InClusterRestConfig(const ConfigSources& sources) {
  if (sources.service_host.empty() || sources.service_port.empty()) {
    return Fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string token_file = sources.service_account_dir + "/token";
  auto token = ReadWholeFile(token_file);
  if (!token) return Fail(token.error());
  RestConfig config;
  config.host = "https://" + joinHostPort(sources.service_host, sources.service_port);
  config.bearer_token = *token;
  config.bearer_token_file = token_file;
  // As client-go: an unreadable CA leaves the system roots in place rather than failing.
  if (auto ca = ReadWholeFile(sources.service_account_dir + "/ca.crt")) config.ca_data = *ca;
  return config;
}

Result<RestConfig> LoadRestConfig(const ConfigSources& sources) {
  if (!sources.kubeconfig_flag.empty()) {
    auto config = LoadKubeconfigFile(sources.kubeconfig_flag);
    if (!config) return Fail(config.error());
    return RestConfigFromKubeconfig(*config);
  }
  if (sources.kubeconfig_env.empty()) {
    // A failure here only means that this source does not apply. Its error is dropped, and the
    // caller sees the outcome of the kubeconfig files instead.
    if (auto config = InClusterRestConfig(sources)) return config;
  }
  std::vector<std::string> paths = splitList(sources.kubeconfig_env);
  // Tests the split list rather than the variable, so a KUBECONFIG of ":" skips the in-cluster
  // settings yet still ends at the home file.
  if (paths.empty() && !sources.home_dir.empty()) {
    paths.push_back((std::filesystem::path(sources.home_dir) / ".kube" / "config").string());
  }
  auto merged = LoadMergedKubeconfig(paths);
  if (!merged) return Fail(merged.error());
  return RestConfigFromKubeconfig(*merged);
}

}  // namespace kube
