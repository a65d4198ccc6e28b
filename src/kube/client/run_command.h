#pragma once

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
// collects its standard output. The child is killed when the context ends first.
Result<CommandOutput> RunCommand(const Context& ctx, const std::string& command,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& extra_env);

}  // namespace kube
