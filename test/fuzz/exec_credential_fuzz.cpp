// What a credential plugin prints, and the expiry time stamps in it.
#include "fuzz/fuzz_target.h"
#include "kube/client/exec_credential.h"

namespace rulewarden::fuzz {

int FuzzExecCredential(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  (void)kube::ParseRfc3339(text);
  kube::ExecConfig exec;
  exec.command = "fuzz-credential-plugin";
  exec.api_version = "client.authentication.k8s.io/v1";
  auto credential = kube::DecodeExecCredential(text, exec);
  if (!credential) {
    // The output may be the secret itself: no error quotes it.
    if (size >= 8) FUZZ_CHECK(credential.error().Message().find(text) == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(!credential->token.empty() || !credential->cert_data.empty());
  FUZZ_CHECK(credential->cert_data.empty() == credential->key_data.empty());
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzExecCredential)
