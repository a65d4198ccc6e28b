#pragma once

#include <cstddef>
#include <string>

namespace kube::log {

// The calling thread's stack in zap's layout: per frame the function on one line and its
// location on the next, indented by a tab. Names are resolved in-process from the
// modules' symbol tables (fast, no helper process; "??" in stripped modules); the location
// is "module+0xoffset", which `addr2line -Cfe module offset` turns into file and line
// offline, since reading debug information at run time would cost far more. `skip` leaves
// out that many innermost frames besides this function's own.
std::string CaptureStacktrace(std::size_t skip);

}  // namespace kube::log
