#include "startup/stale_violations.h"

namespace rulewarden::startup {

kube::Status removeStaleOPAViolations(const kube::Context&, const kube::RestConfig&,
                                      const kube::Scheme&, const kube::log::Logger&) {
  return {};
}

}  // namespace rulewarden::startup
