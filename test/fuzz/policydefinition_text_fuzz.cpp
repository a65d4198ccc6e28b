// The object text of a PolicyDefinition, as its controller decodes it before writing.
#include "controller/policydefinition/definition.h"
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"

namespace rulewarden::fuzz {

int FuzzPolicyDefinitionText(const std::uint8_t* data, std::size_t size) {
  const std::string text(AsText(data, size));
  // The server's version string is outside input as well.
  (void)policydefinition::atLeastV125(text);
  auto decoded = policydefinition::decodeDefinition(text);
  if (!decoded) return 0;
  FUZZ_CHECK(decoded->is_object());
  kube::VersionInfo server;
  server.git_version = "v1.27.4";
  (void)policydefinition::skippedOnServer(*decoded, &server);
  (void)policydefinition::skippedOnServer(*decoded, nullptr);
  auto written = kube::ParseJson(kube::DumpJson(*decoded));
  FUZZ_CHECK(written.has_value());
  FUZZ_CHECK(kube::DeepEqual(*decoded, *written));
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzPolicyDefinitionText)
