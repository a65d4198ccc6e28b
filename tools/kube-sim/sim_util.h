#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kube::sim {

// Standard base64 with padding (Secret data, kubeconfig data).
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view text);
// base64url without padding (continue tokens, as the API server writes them).
std::string Base64UrlEncode(std::string_view data);
std::optional<std::string> Base64UrlDecode(std::string_view text);

// A random version-4 UUID.
std::string NewUID();
// n random characters from the alphabet generateName uses.
std::string RandomSuffix(size_t n);
// A random lower-case hex string of 2n characters.
std::string RandomHex(size_t n);
// RFC 3339 with second precision in UTC, as metav1.Time encodes.
std::string FormatTime(std::chrono::system_clock::time_point t);
std::string NowTime();

}  // namespace kube::sim
