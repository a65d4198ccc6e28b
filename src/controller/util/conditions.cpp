#include "controller/util/conditions.h"

namespace rulewarden::util {

UpdatedConditions DesiredUpdatedConditions(const std::vector<Condition>& current, const Condition& desired,
                                           kube::Time now) {
  UpdatedConditions out;
  out.Conditions.reserve(current.size() + 1);
  kube::Time stamp = now;
  bool found = false;
  bool same = false;
  for (const auto& existing : current) {
    if (existing.Type != desired.Type) {
      out.Conditions.push_back(existing);
      continue;
    }
    // The stamp is carried on to later elements of the same type on purpose: a list the
    // agent wrote holds one condition per type, and older lists are merged the same way.
    if (existing.Status == desired.Status) stamp = existing.LastUpdateTime;
    same =
        existing.Status == desired.Status && existing.Reason == desired.Reason && existing.Message == desired.Message;
    Condition merged = desired;
    merged.LastUpdateTime = stamp;
    out.Conditions.push_back(std::move(merged));
    found = true;
  }
  if (found) {
    out.Changed = !same;
    return out;
  }
  Condition added = desired;
  added.LastUpdateTime = now;
  out.Conditions.push_back(std::move(added));
  out.Changed = true;
  return out;
}

}  // namespace rulewarden::util
