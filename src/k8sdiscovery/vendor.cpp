#include "k8sdiscovery/vendor.h"

#include <cstdint>
#include <string_view>

namespace rulewarden::k8sdiscovery {

namespace {

constexpr std::string_view kOpenShiftGroup = "authorization.openshift.io";

// Decodes one UTF-8 sequence at text[i], advancing i; malformed bytes read as U+FFFD.
char32_t nextRune(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t rune = length == 1 ? b0 : b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char b = byte(i + static_cast<std::size_t>(k));
    if ((b >> 6) != 0x2) {
      ++i;
      return 0xFFFD;
    }
    rune = (rune << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return rune;
}

// Case-insensitive equality with Unicode simple case folding, against a target made of
// ASCII only. The only non-ASCII runes that fold onto ASCII letters are the Kelvin sign
// (onto k) and the long s (onto s), so those two are all the non-ASCII cases there are.
bool equalFoldToAscii(std::string_view text, std::string_view ascii_target) {
  std::size_t i = 0;
  for (char expected : ascii_target) {
    if (i >= text.size()) return false;
    char32_t rune = nextRune(text, i);
    char32_t want = static_cast<unsigned char>(expected);
    auto lower = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r; };
    if (rune == 0x212A) rune = 'k';
    if (rune == 0x017F) rune = 's';
    if (lower(rune) != lower(want)) return false;
  }
  return i == text.size();
}

}  // namespace

CloudProvider GetCloudProvider(const Vendor* vendor) {
  return vendor == nullptr ? CLOUD_PROVIDER_NONE : vendor->GetCloudProvider();
}

const kube::VersionInfo* GetServerVersion(const Vendor* vendor) {
  return vendor == nullptr ? nullptr : vendor->GetServerVersion();
}

kube::Result<std::shared_ptr<const Vendor>> NewVendor(const kube::Context& ctx, const kube::RestConfig* config) {
  if (config == nullptr) return kube::Fail("config is nil");
  auto rest = kube::RestClient::New(*config);
  if (!rest) return kube::Fail("failed to get discovery client for config: " + rest.error().Message());
  kube::DiscoveryClient discovery(*rest);
  auto version = discovery.ServerVersion(ctx);
  if (!version) return kube::Fail("failed to get server version: " + version.error().Message());
  CloudProvider provider = CLOUD_PROVIDER_NONE;
  auto groups = discovery.ServerGroups(ctx);
  if (!groups) return kube::Fail("failed to get api groups from server: " + groups.error().Message());
  provider = CLOUD_PROVIDER_OTHER;
  for (const auto& group : *groups) {
    if (equalFoldToAscii(group.name, kOpenShiftGroup)) {
      provider = CLOUD_PROVIDER_OPENSHIFT;
      break;
    }
  }
  return std::make_shared<const Vendor>(provider, std::move(*version));
}

}  // namespace rulewarden::k8sdiscovery
