#pragma once

#include <optional>
#include <string>

#include "table_printer.h"

namespace kube::sim {

// The printer the real server registers for a built-in resource (group and plural), with its
// columns and cells; nullopt for resources it prints with the generic printer.
std::optional<TablePrinter> BuiltinPrinter(const std::string& group, const std::string& plural);

}  // namespace kube::sim
