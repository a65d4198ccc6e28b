#pragma once

#include <cstdint>
#include <vector>

#include "kube/core/json.h"

namespace kube {

// Appends value to out as MessagePack, in the forms Json::to_msgpack picks, except that an
// object key found in (or added to) KeyDictionary::Shared() is written as its id: a
// positive fixint below 128, else 0xcd and two bytes. Only identifier-shaped keys are
// added, at most a few per value. DecodeMsgpack reads both kinds of
// key. Binary values, which JSON never holds, are written as null.
void EncodeMsgpack(const Json& value, std::vector<std::uint8_t>& out);

}  // namespace kube
