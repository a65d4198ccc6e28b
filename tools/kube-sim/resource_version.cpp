/*
 * Parses resourceVersion text into a number and builds the errors answered for a malformed version
 * or one not yet reached.
 */
#include "resource_version.h"

#include <charconv>

#include <fmt/format.h>

namespace kube::sim {

std::optional<std::uint64_t> ParseRV(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars takes no sign or space and fails on empty or overflowing text; the end check
  // refuses "12a", where parsing stops at the a.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

ApiError TooLargeRVError(std::uint64_t want, std::uint64_t current) {
  ApiError e = MakeStatusError(
      504, "Timeout", fmt::format("Timeout: Too large resource version: {}, current: {}", want, current),
      Json{{"causes",
            Json::array({Json{{"reason", "ResourceVersionTooLarge"}, {"message", "Too large resource version"}}})},
           {"retryAfterSeconds", 1}});
  e.retryAfterSeconds = 1;
  return e;
}

ApiError BadRVError(const std::string& rv) { return BadRequest(fmt::format("invalid resource version \"{}\"", rv)); }

}  // namespace kube::sim
