#pragma once

#include <memory>
#include <string>

#include "kube/client/exec_credential.h"
#include "kube/client/file_token_source.h"
#include "kube/client/rest_config.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

// The credentials to present on one request.
struct RequestCredentials {
  std::string bearer_token;
  std::string cert_data;
  std::string key_data;
};

// Picks the credentials of a RestConfig for each request: a token file (re-read as it
// rotates) over a static token, a static token over an exec plugin (as client-go, whose
// plugin steps aside when an Authorization header is already set), and static client
// certificates beside either. Unauthorized() drops what may be stale after a 401.
class Authenticator {
 public:
  explicit Authenticator(const RestConfig& config);

  Result<RequestCredentials> Get(const Context& ctx);
  void Unauthorized();
  // Whether a 401 may be cured by asking again (a file or plugin may have a newer one).
  bool CanRefresh() const { return token_file_ != nullptr || exec_ != nullptr; }

 private:
  std::string token_;
  std::string cert_data_;
  std::string key_data_;
  std::unique_ptr<FileTokenSource> token_file_;
  std::unique_ptr<ExecCredentialProvider> exec_;
};

}  // namespace kube
