#pragma once

#include <string_view>

// The namespaces the agent never writes a quota into nor removes one from: those of the
// cluster's own system components and of the platform's add-ons, whose workloads must not
// be starved by a tenant's quota.
namespace rulewarden::common {

// True when the name is one of the privileged namespaces or begins with one of the
// privileged prefixes.
bool IsPrivilegedNamespace(std::string_view name);

}  // namespace rulewarden::common
