/*
 * Turns non-finite doubles into strings, because JSON numbers cannot express them.
 */
#include "kube/log/value.h"

#include <cmath>

namespace kube::log {

Json ToLogValue(double value) {
  if (std::isnan(value)) return Json("NaN");
  if (std::isinf(value)) return Json(value > 0 ? "+Inf" : "-Inf");
  return Json(value);
}

}  // namespace kube::log
