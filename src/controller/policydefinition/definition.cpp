#include "controller/policydefinition/definition.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "controller/util/object_text.h"
#include "kube/core/object.h"

namespace rulewarden::policydefinition {

namespace {

// The number at the front of text, which then starts after it.
std::optional<int> leadingNumber(std::string_view& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// Major and minor of "vMAJOR.MINOR…".
std::optional<std::pair<int, int>> majorMinor(std::string_view text) {
  if (!text.starts_with('v')) return std::nullopt;
  text.remove_prefix(1);
  auto major = leadingNumber(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  auto minor = leadingNumber(text);
  if (!minor) return std::nullopt;
  return std::pair{*major, *minor};
}

}  // namespace

kube::Result<kube::Json> decodeDefinition(const std::string& text) {
  return util::DecodeObjectText(text, "failed to unmarshal desiredPolicyDef into unstructured");
}

bool atLeastV125(const std::string& git_version) {
  // Byte order would put v1.3 to v1.9 after v1.25; numbers agree with it from v1.10 on.
  if (auto version = majorMinor(git_version)) return *version >= std::pair{1, 25};
  return git_version >= "v1.25";
}

bool skippedOnServer(const kube::Json& obj, const kube::VersionInfo* server_version) {
  if (kube::NestedStringOr(obj, {"kind"}) != "PodSecurityPolicy") return false;
  return atLeastV125(server_version != nullptr ? server_version->git_version : std::string());
}

}  // namespace rulewarden::policydefinition
