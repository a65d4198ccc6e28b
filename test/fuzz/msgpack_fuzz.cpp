// The cache's compact encoding. Its reader is fed only what the cache itself encoded, so
// the target checks that every decoded tree comes back unchanged, and that arbitrary
// bytes are refused rather than trusted.
#include <span>

#include "fuzz/fuzz_target.h"
#include "kube/cache/msgpack_decode.h"
#include "kube/core/json.h"

namespace rulewarden::fuzz {

int FuzzMsgpack(const std::uint8_t* data, std::size_t size) {
  (void)kube::DecodeMsgpack(std::span<const std::uint8_t>(data, size));
  auto json = kube::ParseJson(AsText(data, size));
  if (!json) return 0;
  const std::vector<std::uint8_t> encoded = kube::Json::to_msgpack(*json);
  auto decoded = kube::DecodeMsgpack(encoded);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(kube::DeepEqual(*decoded, *json));
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzMsgpack)
