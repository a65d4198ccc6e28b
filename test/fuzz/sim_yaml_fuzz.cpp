// YAML streams as kube-sim reads them: request bodies, apply patches and manifests.
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"
#include "yaml_json.h"

namespace rulewarden::fuzz {

int FuzzSimYaml(const std::uint8_t* data, std::size_t size) {
  auto docs = kube::sim::YamlDocumentsToJson(AsText(data, size));
  if (!docs) return 0;
  for (const kube::Json& doc : *docs) (void)kube::DumpJson(doc);
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzSimYaml)
