// The agent at fleet scale, as the real binary against kube-sim: one scenario per run,
// each with a fresh kube-sim. Prints figures and one tab-separated "ROW" line per phase,
// which scripts/bench-scale gathers into a table; asserts nothing.
//
//   scale_scenarios quota|policies|audit|cache
#include <fmt/format.h>

#include <string_view>

#include "scale/scenarios.h"

int main(int argc, char** argv) {
  using namespace bench::scale;
  const std::string_view scenario = argc > 1 ? argv[1] : "";
  if (scenario == "quota") return quotaSpread();
  if (scenario == "policies") return policyStorm();
  if (scenario == "audit") return auditStorm();
  if (scenario == "cache") return cacheMemory();
  fmt::print(stderr, "usage: {} quota|policies|audit|cache\n", kProgram);
  return 2;
}
