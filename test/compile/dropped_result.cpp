// Never linked: check_dropped_result.cmake compiles it once per variant. Each DROP_* variant
// drops a result, which the build must refuse; the plain one keeps them and must compile.
#include "kube/core/result.h"

kube::Status Check() { return {}; }
kube::Result<int> Count() { return 1; }

int main() {
#if defined(DROP_STATUS)
  Check();
#elif defined(DROP_RESULT)
  Count();
#else
  (void)Check();  // dropped on purpose, and said so
  if (!Check()) return 1;
  return Count().value_or(0) - 1;
#endif
  return 0;
}
