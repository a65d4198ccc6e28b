#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kube/client/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"

namespace kube {

// What a credential plugin printed: a token, or a client certificate and key.
struct ExecCredential {
  std::string token;
  std::string cert_data;
  std::string key_data;
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Runs a client.authentication.k8s.io credential plugin (v1 or v1beta1) and keeps its
// answer until the expiry it states, or until Invalidate (after a 401). Calls are
// serialised, so concurrent requests start the plugin once. Error texts name the command
// and never what it printed.
class ExecCredentialProvider {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // cluster is the connection the credential is for; given to the plugin when the
  // kubeconfig asks for provideClusterInfo.
  ExecCredentialProvider(ExecConfig exec, const RestConfig& cluster, WallClock now = {});

  Result<ExecCredential> Get(const Context& ctx);
  void Invalidate();

 private:
  Result<ExecCredential> run(const Context& ctx);

  const ExecConfig exec_;
  std::string exec_info_;  // KUBERNETES_EXEC_INFO
  WallClock now_;
  Mutex mu_;
  std::optional<ExecCredential> cached_ KUBE_GUARDED_BY(mu_);
};

// Reads what the plugin named by exec printed on its standard output. Error texts name
// the command and never quote the output, which holds the secret.
Result<ExecCredential> DecodeExecCredential(std::string_view output, const ExecConfig& exec);

// Parses an RFC 3339 time stamp ("2006-01-02T15:04:05Z", optional fraction and offset).
std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace kube
