#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "kube/core/json.h"

namespace kube {

// Decodes MessagePack as written by EncodeMsgpack or Json::to_msgpack back into a DOM,
// several times faster than the library's own reader. The cache decodes an object on every read, which makes
// this a hot path. Nothing when the bytes are not such a document.
std::optional<Json> DecodeMsgpack(std::span<const std::uint8_t> bytes);

}  // namespace kube
