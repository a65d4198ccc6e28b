#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client/rest_config.h"
#include "kube/core/result.h"

namespace kube {

// The parts of a kubeconfig file this client understands. File paths are already
// resolved against the folder of the file that named them; *-data fields are decoded.
struct KubeconfigCluster {
  std::string server;
  std::string certificate_authority;       // path
  std::string certificate_authority_data;  // PEM
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
};

struct KubeconfigUser {
  std::string client_certificate;       // path
  std::string client_certificate_data;  // PEM
  std::string client_key;               // path
  std::string client_key_data;          // PEM
  std::string token;
  std::string token_file;  // path
  std::optional<ExecConfig> exec;
};

struct KubeconfigContext {
  std::string cluster;
  std::string user;
  std::string namespace_name;
};

struct Kubeconfig {
  std::string current_context;
  std::map<std::string, KubeconfigCluster> clusters;
  std::map<std::string, KubeconfigUser> users;
  std::map<std::string, KubeconfigContext> contexts;
};

// Parses kubeconfig text; relative paths resolve against base_dir.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& base_dir);
// Reads and parses one file, which must exist.
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);
// Merges files the way kubectl does: each named cluster, user and context comes whole from
// the first file that defines it, current-context from the first file that sets it, missing
// files are skipped and repeated paths read once. No existing file at all is an error.
Result<Kubeconfig> LoadMergedKubeconfig(const std::vector<std::string>& paths);

// Connection settings for the current context (or the named one), reading the files that
// the chosen cluster and user refer to.
Result<RestConfig> RestConfigFromKubeconfig(const Kubeconfig& config, std::string_view context_name = {});

}  // namespace kube
