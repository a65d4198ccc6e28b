/*
 * Builds the credentials for each request from static values, overridden by a token file or an
 * exec plugin. The constructor sets up at most one of those two, Get asks it every time, and
 * Unauthorized invalidates it.
 */
#include "kube/client/authenticator.h"

namespace kube {

Authenticator::Authenticator(const RestConfig& config)
    : token_(config.bearer_token), cert_data_(config.cert_data), key_data_(config.key_data) {
  if (!config.bearer_token_file.empty()) {
    token_file_ = std::make_unique<FileTokenSource>(config.bearer_token_file, config.bearer_token);
  } else if (config.exec && config.bearer_token.empty()) {
    exec_ = std::make_unique<ExecCredentialProvider>(*config.exec, config);
  }
}

Result<RequestCredentials> Authenticator::Get(const Context& ctx) {
  RequestCredentials credentials{token_, cert_data_, key_data_};
  if (token_file_) {
    credentials.bearer_token = KUBE_TRY(token_file_->Token());
  } else if (exec_) {
    ExecCredential fromPlugin = KUBE_TRY(exec_->Get(ctx));
    credentials.bearer_token = fromPlugin.token;
    // Certificate and key are replaced as a pair; a plugin that returns no certificate leaves the
    // static pair in place.
    if (!fromPlugin.cert_data.empty()) {
      credentials.cert_data = fromPlugin.cert_data;
      credentials.key_data = fromPlugin.key_data;
    }
  }
  return credentials;
}

void Authenticator::Unauthorized() {
  if (token_file_) token_file_->Invalidate();
  if (exec_) exec_->Invalidate();
}

}  // namespace kube
