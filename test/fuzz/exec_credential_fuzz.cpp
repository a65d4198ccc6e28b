// What a credential plugin prints, and the expiry time stamps in it.
#include "fuzz/fuzz_target.h"
#include "kube/client/exec_credential.h"
#include "kube/core/json.h"

namespace rulewarden::fuzz {

int FuzzExecCredential(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = AsText(data, size);
  (void)kube::ParseRfc3339(text);
  kube::ExecConfig exec;
  exec.command = "fuzz-credential-plugin";
  exec.api_version = "client.authentication.k8s.io/v1";
  auto credential = kube::DecodeExecCredential(text, exec);
  if (!credential) {
    // No error quotes a secret the output carries. Those with a '%' are told apart from
    // the error's own words; the apiVersion is quoted on purpose.
    if (auto doc = kube::ParseJson(text); doc && doc->is_object()) {
      const std::string version = kube::NestedStringOr(*doc, {"apiVersion"});
      for (const char* field : {"token", "clientKeyData"}) {
        const std::string secret = kube::NestedStringOr(*doc, {"status", field});
        if (secret.find('%') == std::string::npos || version.find(secret) != std::string::npos) continue;
        FUZZ_CHECK(credential.error().Message().find(secret) == std::string::npos);
      }
    }
    return 0;
  }
  FUZZ_CHECK(!credential->token.empty() || !credential->cert_data.empty());
  FUZZ_CHECK(credential->cert_data.empty() == credential->key_data.empty());
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzExecCredential)
