// Kubeconfig files, and the connection settings taken from them.
#include "fuzz/fuzz_target.h"
#include "kube/client/kubeconfig.h"

namespace rulewarden::fuzz {

int FuzzKubeconfig(const std::uint8_t* data, std::size_t size) {
  auto config = kube::ParseKubeconfig(AsText(data, size), "/nonexistent/kubeconfig-dir");
  if (!config) return 0;
  // Only the text is under test: files it names are not read.
  for (auto& [name, cluster] : config->clusters) cluster.certificate_authority.clear();
  for (auto& [name, user] : config->users) {
    user.client_certificate.clear();
    user.client_key.clear();
  }
  (void)kube::RestConfigFromKubeconfig(*config);
  for (const auto& [name, context] : config->contexts) (void)kube::RestConfigFromKubeconfig(*config, name);
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzKubeconfig)
