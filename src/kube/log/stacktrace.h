#pragma once

#include <cstddef>
#include <string>

namespace kube::log {

// The calling thread's stack in zap's layout: per frame the function on one line and its
// location on the next, indented by a tab. Symbols are resolved in-process through the
// dynamic symbol table (fast, no helper process), so functions not exported from the
// executable show as "??" with their location given as "module+0xoffset", which
// `addr2line -Cfe module offset` resolves offline. `skip` leaves out that many innermost
// frames besides this function's own.
std::string CaptureStacktrace(std::size_t skip);

}  // namespace kube::log
