/*
 * Turns kubeconfig YAML into the RestConfig used to reach one API server. ParseKubeconfig builds a
 * Kubeconfig from text, resolving relative paths and decoding base64 fields on the way;
 * LoadMergedKubeconfig folds several files into one. RestConfigFromKubeconfig then follows one
 * context by name to its cluster and user, and that is when certificate and key files are read.
 * Names are not cross-checked earlier, so a dangling reference fails when its context is chosen,
 * not at load. The parse helpers let yaml-cpp's exceptions escape, so they must run under
 * ParseKubeconfig's try block.
 */
#include "kube/client/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>

#include "kube/client/base64.h"
#include "kube/client/file_read.h"

namespace kube {

namespace {

namespace fs = std::filesystem;

// All reads go through const nodes: yaml-cpp's non-const operator[] inserts keys.
std::string scalarAt(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  // A missing key and an explicit null, as in "token:" with nothing after it, both read as empty,
  // so callers cannot tell them from an empty string. A map or sequence under the key makes as()
  // throw.
  if (!value.IsDefined() || value.IsNull()) return {};
  return value.as<std::string>();
}

// A missing key yields an invalid node whose type queries throw; IsDefined does not.
bool isMap(const YAML::Node& node) { return node.IsDefined() && node.IsMap(); }
bool isSequence(const YAML::Node& node) { return node.IsDefined() && node.IsSequence(); }

bool boolAt(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  // Absent or null means false, but text that yaml-cpp cannot read as a boolean throws rather than
  // counting as false.
  if (!value.IsDefined() || value.IsNull()) return false;
  return value.as<bool>();
}

std::string resolvePath(const std::string& path, const std::string& base_dir) {
  // An empty path must stay empty: joined with base_dir it would name the folder and no longer
  // mean "not set".
  if (path.empty() || fs::path(path).is_absolute() || base_dir.empty()) return path;
  // Purely textual, without touching the disk: "../pki/ca.crt" under "/etc/kube" becomes
  // "/etc/pki/ca.crt".
  return (fs::path(base_dir) / path).lexically_normal().string();
}

Result<std::string> decodedAt(const YAML::Node& node, const char* key, const std::string& owner) {
  std::string encoded = scalarAt(node, key);
  // An unset field is no error; dataOrFile later falls back to the matching path field.
  if (encoded.empty()) return std::string();
  auto decoded = Base64Decode(encoded);
  // The prefix tells which entry is broken, for example "client-key-data of user admin".
  if (!decoded) return Fail(Wrap(decoded.error(), std::string(key) + " of " + owner));
  return *decoded;
}

// Reads the plugin settings first and validates them afterwards. parseDocument does this for the
// users it stores, not just the one a context selects, so an invalid plugin entry fails the whole
// file.
Result<ExecConfig> parseExec(const YAML::Node& node, const std::string& user, const std::string& base_dir) {
  ExecConfig exec;
  exec.api_version = scalarAt(node, "apiVersion");
  exec.command = scalarAt(node, "command");
  // The command is a file path only when it names a folder; bare names go through PATH.
  if (exec.command.find('/') != std::string::npos) exec.command = resolvePath(exec.command, base_dir);
  const YAML::Node args = node["args"];
  if (isSequence(args)) {
    for (const auto& arg : args) exec.args.push_back(arg.as<std::string>());
  }
  const YAML::Node env = node["env"];
  if (isSequence(env)) {
    for (const auto& entry : env) exec.env.push_back({scalarAt(entry, "name"), scalarAt(entry, "value")});
  }
  exec.provide_cluster_info = boolAt(node, "provideClusterInfo");
  exec.interactive_mode = scalarAt(node, "interactiveMode");
  if (exec.command.empty()) {
    return Fail("command must be specified for " + user + " to use exec authentication plugin", ErrorKind::Invalid);
  }
  if (exec.api_version != "client.authentication.k8s.io/v1" &&
      exec.api_version != "client.authentication.k8s.io/v1beta1") {
    return Fail("exec plugin of " + user + ": unsupported apiVersion \"" + exec.api_version + "\"", ErrorKind::Invalid);
  }
  // The mode is mandatory in v1 and optional in v1beta1, so an empty one is settled before the
  // check of allowed values, which would reject it.
  if (exec.interactive_mode.empty()) {
    if (exec.api_version == "client.authentication.k8s.io/v1") {
      return Fail("interactiveMode must be specified for " + user + " to use exec authentication plugin",
                  ErrorKind::Invalid);
    }
    exec.interactive_mode = "IfAvailable";
  }
  // The comparison is case-sensitive: "never" is refused. Past this point interactive_mode holds
  // one of these three values.
  if (exec.interactive_mode != "Never" && exec.interactive_mode != "IfAvailable" && exec.interactive_mode != "Always") {
    return Fail("invalid interactiveMode for " + user + ": \"" + exec.interactive_mode + "\"", ErrorKind::Invalid);
  }
  return exec;
}

Result<Kubeconfig> parseDocument(const YAML::Node& root, const std::string& base_dir) {
  Kubeconfig config;
  // An empty document gives an empty Kubeconfig, not an error. The lack of a context shows up
  // later, in RestConfigFromKubeconfig.
  if (!root.IsDefined() || root.IsNull()) return config;
  if (!root.IsMap()) return Fail("kubeconfig is not a map", ErrorKind::Invalid);
  config.current_context = scalarAt(root, "current-context");

  const YAML::Node clusters = root["clusters"];
  // A section that is missing or is not a sequence counts as having no entries.
  if (isSequence(clusters)) {
    for (const auto& entry : clusters) {
      std::string name = scalarAt(entry, "name");
      // Within one file the first entry of a name wins, the same rule the merge applies between
      // files. Skipping before the fields are read means that a later duplicate is not decoded or
      // validated.
      if (config.clusters.contains(name)) continue;
      const YAML::Node c = entry["cluster"];
      KubeconfigCluster cluster;
      // An entry without a cluster map is still stored under its name with empty fields. It
      // therefore shadows later definitions of that name, and choosing it fails for want of a
      // server.
      if (isMap(c)) {
        cluster.server = scalarAt(c, "server");
        cluster.certificate_authority = resolvePath(scalarAt(c, "certificate-authority"), base_dir);
        // KUBE_TRY leaves parseDocument on a decoding error, so one bad field rejects the file and
        // no partly filled config gets out.
        cluster.certificate_authority_data = KUBE_TRY(decodedAt(c, "certificate-authority-data", "cluster " + name));
        cluster.insecure_skip_tls_verify = boolAt(c, "insecure-skip-tls-verify");
        cluster.tls_server_name = scalarAt(c, "tls-server-name");
      }
      // The name is moved here, so it must not be read after this line; the error texts above
      // still needed it.
      config.clusters.emplace(std::move(name), std::move(cluster));
    }
  }

  const YAML::Node users = root["users"];
  if (isSequence(users)) {
    for (const auto& entry : users) {
      std::string name = scalarAt(entry, "name");
      if (config.users.contains(name)) continue;
      const YAML::Node u = entry["user"];
      KubeconfigUser user;
      if (isMap(u)) {
        user.client_certificate = resolvePath(scalarAt(u, "client-certificate"), base_dir);
        user.client_certificate_data = KUBE_TRY(decodedAt(u, "client-certificate-data", "user " + name));
        user.client_key = resolvePath(scalarAt(u, "client-key"), base_dir);
        user.client_key_data = KUBE_TRY(decodedAt(u, "client-key-data", "user " + name));
        user.token = scalarAt(u, "token");
        user.token_file = resolvePath(scalarAt(u, "tokenFile"), base_dir);
        const YAML::Node exec = u["exec"];
        // A user without an exec map keeps exec as nullopt, which differs from a plugin with empty
        // settings.
        if (isMap(exec)) user.exec = KUBE_TRY(parseExec(exec, name, base_dir));
      }
      config.users.emplace(std::move(name), std::move(user));
    }
  }

  const YAML::Node contexts = root["contexts"];
  if (isSequence(contexts)) {
    for (const auto& entry : contexts) {
      std::string name = scalarAt(entry, "name");
      if (config.contexts.contains(name)) continue;
      const YAML::Node c = entry["context"];
      KubeconfigContext context;
      if (isMap(c)) {
        // The cluster and user are kept as plain names, since another file in the merge may define
        // them.
        context.cluster = scalarAt(c, "cluster");
        context.user = scalarAt(c, "user");
        context.namespace_name = scalarAt(c, "namespace");
      }
      config.contexts.emplace(std::move(name), std::move(context));
    }
  }
  return config;
}

// Takes the file's content when set, else reads the file it names.
Result<std::string> dataOrFile(const std::string& data, const std::string& path, const char* what) {
  if (!data.empty()) return data;
  // With neither data nor path the result is empty, not a failure: for the CA that means the
  // system roots, for a certificate or key that none is configured.
  if (path.empty()) return std::string();
  auto content = ReadWholeFile(path);
  if (!content) return Fail(Wrap(content.error(), std::string("unable to read ") + what));
  return *content;
}

}  // namespace

Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& base_dir) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // Stays inside the try because the as() conversions in the helpers throw too, not just
    // YAML::Load.
    return parseDocument(root, base_dir);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's texts give the position and the rule broken, not the offending value.
    return Fail(Error(e.what(), ErrorKind::Invalid));
  }
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(Wrap(text.error(), "error loading config file \"" + path + "\""));
  // Made absolute first, since a bare "config" has an empty parent path and resolvePath would then
  // leave its entries relative. It also keeps the resolved paths valid if the process changes its
  // working directory later.
  std::string dir = fs::absolute(fs::path(path)).parent_path().string();
  auto config = ParseKubeconfig(*text, dir);
  if (!config) return Fail(Wrap(config.error(), "error loading config file \"" + path + "\""));
  return config;
}

Result<Kubeconfig> LoadMergedKubeconfig(const std::vector<std::string>& paths) {
  Kubeconfig merged;
  std::set<std::string> seen;
  bool any = false;
  for (const auto& path : paths) {
    // Duplicates are found by comparing the text as given, so "config" and "./config" count as two
    // paths and both are loaded.
    if (path.empty() || !seen.insert(path).second) continue;
    std::error_code ec;
    // The error_code overload does not throw; a path whose status cannot be determined is skipped
    // like a missing one.
    if (!fs::exists(path, ec)) continue;
    // Skipping is for absent files alone: one that exists but cannot be read or parsed fails the
    // whole merge.
    Kubeconfig one = KUBE_TRY(LoadKubeconfigFile(path));
    any = true;
    // The context named here may be defined in a later file, as it is looked up after merging.
    if (merged.current_context.empty()) merged.current_context = one.current_context;
    // map::insert keeps the entry already present: the first file's definition wins whole.
    merged.clusters.insert(one.clusters.begin(), one.clusters.end());
    merged.users.insert(one.users.begin(), one.users.end());
    merged.contexts.insert(one.contexts.begin(), one.contexts.end());
  }
  // An existing but empty file sets any, so it gives an empty config here and not NotFound.
  if (!any) {
    return Fail("invalid configuration: no configuration has been provided", ErrorKind::NotFound);
  }
  return merged;
}

Result<RestConfig> RestConfigFromKubeconfig(const Kubeconfig& config, std::string_view context_name) {
  // An explicit context_name overrides current-context, which then need not be set at all.
  std::string name(context_name.empty() ? std::string_view(config.current_context) : context_name);
  if (name.empty()) {
    return Fail("invalid configuration: no configuration has been provided", ErrorKind::Invalid);
  }
  auto context = config.contexts.find(name);
  if (context == config.contexts.end()) {
    return Fail("context was not found for specified context: " + name, ErrorKind::Invalid);
  }
  auto cluster = config.clusters.find(context->second.cluster);
  if (cluster == config.clusters.end()) {
    return Fail("cluster \"" + context->second.cluster + "\" of context \"" + name + "\" was not found",
                ErrorKind::Invalid);
  }
  if (cluster->second.server.empty()) {
    return Fail("invalid configuration: cluster \"" + context->second.cluster + "\" has no server defined",
                ErrorKind::Invalid);
  }
  RestConfig rest;
  rest.host = cluster->second.server;
  rest.insecure = cluster->second.insecure_skip_tls_verify;
  rest.tls_server_name = cluster->second.tls_server_name;
  // Inline data wins, and the file is then not opened, so a stale path beside it does no harm.
  rest.ca_data = KUBE_TRY(dataOrFile(cluster->second.certificate_authority_data, cluster->second.certificate_authority,
                                     "certificate-authority"));

  // A context that names no user is accepted and leaves the credentials empty, while a name that
  // matches no user is an error.
  if (!context->second.user.empty()) {
    auto user = config.users.find(context->second.user);
    if (user == config.users.end()) {
      return Fail("user \"" + context->second.user + "\" of context \"" + name + "\" was not found",
                  ErrorKind::Invalid);
    }
    const KubeconfigUser& u = user->second;
    rest.cert_data = KUBE_TRY(dataOrFile(u.client_certificate_data, u.client_certificate, "client-certificate"));
    rest.key_data = KUBE_TRY(dataOrFile(u.client_key_data, u.client_key, "client-key"));
    // True when exactly one of the two is present. The loaded contents are compared, so an inline
    // certificate may be paired with a key from a file.
    if (rest.cert_data.empty() != rest.key_data.empty()) {
      return Fail("invalid configuration: user \"" + context->second.user +
                      "\" needs both a client certificate and a client key",
                  ErrorKind::Invalid);
    }
    // Token, token file and plugin are passed on side by side; no precedence between them is
    // decided here.
    rest.bearer_token = u.token;
    rest.bearer_token_file = u.token_file;
    rest.exec = u.exec;
  }
  return rest;
}

}  // namespace kube
