#pragma once

#include <string>
#include <string_view>

namespace kube {

// Double-quotes text the way Go's %q verb (strconv.Quote) does: quotes and backslashes
// escaped, control characters as \n, \t, \x1f and the like, invalid UTF-8 bytes as \xNN,
// other non-printable code points as \uNNNN. Error texts that Kubernetes tools print with
// %q come out byte for byte the same.
std::string GoQuote(std::string_view text);

}  // namespace kube
