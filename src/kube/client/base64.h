#pragma once

#include <string>
#include <string_view>

#include "kube/core/result.h"

namespace kube {

// Standard base64 with padding, as Kubernetes encodes []byte fields. Decoding skips line
// breaks (as Go's decoder does) and never quotes the input in its error: the data is
// often a key or a token.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kube
