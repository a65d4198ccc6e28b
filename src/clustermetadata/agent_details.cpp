#include "clustermetadata/agent_details.h"

#include <array>
#include <map>
#include <string_view>
#include <utility>

namespace rulewarden::clustermetadata {

namespace {

// Decodes one UTF-8 sequence at text[i], advancing i; malformed bytes read as U+FFFD.
char32_t nextRune(std::string_view text, std::size_t& i) {
  unsigned char b0 = static_cast<unsigned char>(text[i]);
  int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t rune = length == 1 ? b0 : b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    rune = (rune << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return rune;
}

// The JSON decoder's key matching: equal under Unicode simple case folding. The field keys
// are ASCII, and the only non-ASCII runes folding onto ASCII are the Kelvin sign (k) and
// the long s (s).
bool keyMatches(std::string_view key, std::string_view field_key) {
  std::size_t i = 0;
  auto lower = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; };
  for (char expected : field_key) {
    if (i >= key.size()) return false;
    char32_t rune = nextRune(key, i);
    if (rune == 0x212A) rune = 'k';
    if (rune == 0x017F) rune = 's';
    if (lower(rune) != lower(static_cast<unsigned char>(expected))) return false;
  }
  return i == key.size();
}

// The value the JSON decoder would leave in a field: the exact key when present, else the
// last case-folded match in the encoder's key order (byte order, as std::map keeps it).
std::string decodedField(const std::map<std::string, std::string>& data, std::string_view field_key) {
  if (auto exact = data.find(std::string(field_key)); exact != data.end()) return exact->second;
  std::string value;
  for (const auto& [key, v] : data) {
    if (keyMatches(key, field_key)) value = v;
  }
  return value;
}

}  // namespace

kube::Result<AgentConfig> GetAgentDetails(const kube::Context& ctx, kube::Reader& client,
                                          const std::string& namespace_name) {
  kube::Json map = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  KUBE_TRY_VOID(client.Get(ctx, {namespace_name, kStackConfigName}, map));
  auto data = kube::NestedStringMap(map, {"data"});
  if (!data) return kube::Fail(kube::Wrap(data.error(), "unmarshaling stack config"));
  std::map<std::string, std::string> values = *data ? std::move(**data) : std::map<std::string, std::string>{};
  AgentConfig config;
  const std::array<std::pair<std::string*, std::string_view>, 7> fields{{
      {&config.ClusterName, "cluster_name"},
      {&config.ManagementClusterName, "management_cluster_name"},
      {&config.ProvisionerName, "provisioner_name"},
      {&config.UID, "resource_uid"},
      {&config.OrgID, "org_id"},
      {&config.ZeltHost, "zelt_host"},
      {&config.ImageRegistryURL, "image_registry_url"},
  }};
  for (const auto& [field, key] : fields) *field = decodedField(values, key);
  return config;
}

}  // namespace rulewarden::clustermetadata
