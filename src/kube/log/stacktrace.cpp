/*
 * Renders the current call stack as text, two lines per frame: the function name, then a tab and
 * the location.
 */
#include "kube/log/stacktrace.h"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "kube/log/symbolizer.h"

namespace kube::log {

namespace {

constexpr std::size_t kMaxFrames = 64;

// Falls back from source file and line to module plus offset, then to the bare address. The offset
// is relative to the module's load base, so it stays the same wherever the module is loaded.
std::string frameLocation(const boost::stacktrace::frame& frame) {
  std::string file = frame.source_file();
  if (!file.empty()) return fmt::format("{}:{}", file, frame.source_line());
  Dl_info info{};
  if (::dladdr(frame.address(), &info) != 0 && info.dli_fname != nullptr) {
    auto offset = reinterpret_cast<std::uintptr_t>(frame.address()) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return fmt::format("{}+{:#x}", info.dli_fname, offset);
  }
  return fmt::format("{}", frame.address());
}

}  // namespace

[[gnu::noinline]] std::string CaptureStacktrace(std::size_t skip) {
  // The extra 1 hides this function's own frame, which noinline keeps present.
  boost::stacktrace::stacktrace trace(skip + 1, kMaxFrames);
  std::string out;
  for (const auto& frame : trace) {
    if (frame.empty()) continue;
    if (!out.empty()) out += '\n';
    // Frame addresses are return addresses: step back into the calling instruction, which
    // matters when the call was a function's last.
    auto symbol = SymbolName(static_cast<const char*>(frame.address()) - 1);
    std::string name = symbol ? *symbol : frame.name();
    out += name.empty() ? "??" : name;
    out += "\n\t";
    out += frameLocation(frame);
  }
  return out;
}

}  // namespace kube::log
