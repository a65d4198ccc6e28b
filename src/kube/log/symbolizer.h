#pragma once

#include <optional>
#include <string>

namespace kube::log {

// The demangled name of the function containing a code address, read from the full
// symbol table of the executable or library it belongs to, so that functions the dynamic
// symbol table does not export (everything in the executable, without -rdynamic) still
// get names. Each module's table is mapped once and kept for the life of the process;
// nullopt for stripped modules and addresses outside any function.
std::optional<std::string> SymbolName(const void* address);

}  // namespace kube::log
