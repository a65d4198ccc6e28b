// The cache's compact encoding. Its reader is fed only what the cache itself encoded, so
// the target checks that every decoded tree comes back unchanged through both the
// library's encoding and the cache's own (keys as dictionary ids), and that arbitrary
// bytes are refused rather than trusted.
#include <span>

#include "fuzz/fuzz_target.h"
#include "kube/cache/msgpack_decode.h"
#include "kube/cache/msgpack_encode.h"
#include "kube/core/json.h"

namespace rulewarden::fuzz {

int FuzzMsgpack(const std::uint8_t* data, std::size_t size) {
  (void)kube::DecodeMsgpack(std::span<const std::uint8_t>(data, size));
  auto json = kube::ParseJson(AsText(data, size));
  if (!json) return 0;
  std::vector<std::uint8_t> own;
  kube::EncodeMsgpack(*json, own);
  for (const auto& encoded : {kube::Json::to_msgpack(*json), own}) {
    auto decoded = kube::DecodeMsgpack(encoded);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(kube::DeepEqual(*decoded, *json));
  }
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzMsgpack)
