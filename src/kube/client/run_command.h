#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

struct CommandOutput {
  int exit_code = 0;
  std::string stdout_text;
};

// Runs a program directly (argv, no shell; a name without '/' is looked up in PATH) with
// the process environment plus extra_env, stdin from /dev/null, stderr inherited, and
// collects its standard output, of at most kMaxCommandOutputBytes. The child is killed
// when the context ends first or it writes more.
inline constexpr std::size_t kMaxCommandOutputBytes = 4 * 1024 * 1024;
Result<CommandOutput> RunCommand(const Context& ctx, const std::string& command, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra_env);

}  // namespace kube
