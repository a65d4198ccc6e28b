/*
 * Decides whether an update to an existing pod changes only what may change, and appends a cause
 * for each fault it finds. ValidatePodUpdate first runs the checks for fields with rules of their
 * own, then puts the old values of those fields back into a copy of the new spec. Whatever still
 * differs from the old spec is a forbidden change. Comparisons go through sameValue, so spelling
 * an absent field as null or as an empty list makes no difference.
 */
#include "pod_update_validation.h"

#include <set>

#include <fmt/format.h>

#include "kube/core/go_quote.h"
#include "validation_helpers.h"

namespace kube::sim {

namespace {

constexpr const char* kUpdatableFields =
    "`spec.containers[*].image`,`spec.initContainers[*].image`,`spec.activeDeadlineSeconds`,`spec.tolerations` "
    "(only additions to existing tolerations),`spec.terminationGracePeriodSeconds` (allow it to be set to 1 if it "
    "was previously negative)";

// Beyond this nesting a spec is compared strictly, which only ever refuses more.
constexpr int kMaxCompareDepth = 64;

// Stands in for a field that is not there, so that lookups can return a reference in every case.
const Json kAbsent;

// An empty object and an empty string are values in their own right and do not count as absent.
bool absentLike(const Json& v) { return v.is_null() || (v.is_array() && v.empty()); }

// Equality as the server's semantic comparison of decoded specs sees it: a field left out,
// null and an empty list decode alike.
bool sameValue(const Json& a, const Json& b, int depth = 0) {
  if (absentLike(a) && absentLike(b)) return true;
  if (depth > kMaxCompareDepth || a.type() != b.type()) return DeepEqual(a, b);
  if (a.is_object()) {
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (!sameValue(v, it == b.end() ? kAbsent : *it, depth + 1)) return false;
    }
    // The first loop cannot see keys that only b has. {"a":1} equals {"a":1,"b":[]}, but not
    // {"a":1,"b":{}}.
    for (const auto& [k, v] : b.items()) {
      if (!a.contains(k) && !absentLike(v)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i], depth + 1)) return false;
    }
    return true;
  }
  return DeepEqual(a, b);
}

const Json& field(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? kAbsent : *it;
}

// An absent or mistyped list reads as empty, so callers can loop and take sizes without checking.
const Json& listOf(const Json& obj, const char* name) {
  static const Json kEmpty = Json::array();
  const Json& v = field(obj, name);
  return v.is_array() ? v : kEmpty;
}

// A null value means the old spec lacked the field, so the key is removed rather than stored as
// null.
void setOrErase(Json& obj, const char* name, const Json& value) {
  if (value.is_null()) {
    obj.erase(name);
  } else {
    obj[name] = value;
  }
}

// Containers cannot come or go. Returns false when the rest of the checks must stop.
bool sameContainerCount(const Json& spec, const Json& oldSpec, const char* list, std::vector<FieldCause>& out) {
  // Only the number is compared. A container renamed or swapped for another passes here and is
  // caught by the final comparison in ValidatePodUpdate.
  if (listOf(spec, list).size() == listOf(oldSpec, list).size()) return true;
  out.push_back(FieldForbidden(fmt::format("spec.{}", list), "pod updates may not add or remove containers"));
  return false;
}

// Returns false when the rest of the checks must stop.
bool checkActiveDeadline(const Json& spec, const Json& oldSpec, std::vector<FieldCause>& out) {
  const Json& now = field(spec, "activeDeadlineSeconds");
  const Json& before = field(oldSpec, "activeDeadlineSeconds");
  if (now.is_number_integer()) {
    const std::int64_t v = now.get<std::int64_t>();
    if (v < 0 || v > 2147483647) {
      out.push_back(
          FieldInvalid("spec.activeDeadlineSeconds", std::to_string(v), "must be between 0 and 2147483647, inclusive"));
      return false;
    }
    // The deadline may be shortened or newly set, never extended: from 100, 50 passes and 200 is
    // refused, while a pod without one accepts any value in range.
    if (before.is_number_integer() && before.get<std::int64_t>() < v) {
      out.push_back(FieldInvalid("spec.activeDeadlineSeconds", std::to_string(v),
                                 "must be less than or equal to previous value"));
      return false;
    }
  } else if (now.is_null() && !before.is_null()) {
    // This fault is recorded but does not stop the remaining checks, unlike the two above.
    out.push_back(
        FieldInvalid("spec.activeDeadlineSeconds", "\"null\"", "must not update from a positive integer to nil value"));
  }
  return true;
}

void checkTolerations(const Json& spec, const Json& oldSpec, std::vector<FieldCause>& out) {
  const Json& now = listOf(spec, "tolerations");
  for (const auto& before : listOf(oldSpec, "tolerations")) {
    bool kept = false;
    for (const auto& t : now) {
      // The comparison uses copies without tolerationSeconds, the one part of an existing
      // toleration that may change. Position does not matter, so reordering and adding tolerations
      // both pass.
      Json a = before, b = t;
      if (a.is_object()) a.erase("tolerationSeconds");
      if (b.is_object()) b.erase("tolerationSeconds");
      if (sameValue(a, b)) {
        kept = true;
        break;
      }
    }
    if (!kept) {
      out.push_back(
          FieldForbidden("spec.tolerations", "existing toleration can not be modified except its tolerationSeconds"));
      // One message covers the list, however many tolerations were changed or dropped.
      return;
    }
  }
}

void checkSchedulingGates(const Json& spec, const Json& oldSpec, std::vector<FieldCause>& out) {
  std::set<std::string> before;
  // Gates are matched by name, so removing or reordering them is fine. With old gates a and b, a
  // new list of b and c reports only index 1, gate "c".
  for (const auto& g : listOf(oldSpec, "schedulingGates")) before.insert(StringField(g, "name"));
  const Json& now = listOf(spec, "schedulingGates");
  for (std::size_t i = 0; i < now.size(); ++i) {
    const std::string name = StringField(now[i], "name");
    if (before.contains(name)) continue;
    out.push_back(FieldForbidden(fmt::format("spec.schedulingGates[{}].name", i),
                                 fmt::format("only deletion is allowed, but found new scheduling gate '{}'", name)));
  }
}

// The spec with every field an update may change put back to the old value.
Json withUpdatableFieldsOf(const Json& spec, const Json& oldSpec) {
  Json munged = spec;
  for (const char* list : {"containers", "initContainers"}) {
    if (!munged.contains(list) || !munged[list].is_array()) continue;
    const Json& before = listOf(oldSpec, list);
    // Containers are paired by position, which relies on the count checks having passed; the
    // double bound keeps the access valid even if they had not.
    for (std::size_t i = 0; i < munged[list].size() && i < before.size(); ++i) {
      if (munged[list][i].is_object()) setOrErase(munged[list][i], "image", field(before[i], "image"));
    }
  }
  // These fields have already been judged by their own checks, so restoring them keeps an allowed
  // change from being refused and a refused one from being reported again as a spec change.
  for (const char* name : {"activeDeadlineSeconds", "schedulingGates", "tolerations"}) {
    setOrErase(munged, name, field(oldSpec, name));
  }
  const Json& grace = field(oldSpec, "terminationGracePeriodSeconds");
  // A grace period going from -5 to 1 is put back to -5 and so passes; any other change to it
  // stays visible and is refused.
  if (grace.is_number_integer() && grace.get<std::int64_t>() < 0 &&
      field(munged, "terminationGracePeriodSeconds") == 1) {
    munged["terminationGracePeriodSeconds"] = grace;
  }
  return munged;
}

// The server appends a go-cmp rendering of the two specs, whose layout that library keeps
// deliberately unstable; ours names the changed fields in its shape, with JSON values.
std::string specDiff(const Json& oldSpec, const Json& munged) {
  std::string out = "  core.PodSpec{\n";
  // The set merges the keys of both specs and sorts them, so each field appears once and the text
  // is the same for the same input.
  std::set<std::string> keys;
  for (const auto& [k, v] : oldSpec.items()) keys.insert(k);
  for (const auto& [k, v] : munged.items()) keys.insert(k);
  for (const auto& k : keys) {
    const Json& before = field(oldSpec, k.c_str());
    const Json& now = field(munged, k.c_str());
    if (sameValue(before, now)) continue;
    if (!absentLike(before)) out += fmt::format("- \t{}: {},\n", k, before.dump());
    if (!absentLike(now)) out += fmt::format("+ \t{}: {},\n", k, now.dump());
  }
  return out + "  }\n";
}

}  // namespace

void ValidatePodUpdate(const Json& pod, const Json& old, std::vector<FieldCause>& out) {
  static const Json kEmpty = Json::object();
  const Json& spec = field(pod, "spec").is_object() ? pod["spec"] : kEmpty;
  const Json& oldSpec = field(old, "spec").is_object() ? old["spec"] : kEmpty;
  // The counts come first because later steps pair old and new containers by index; a mismatch
  // ends validation with that single cause.
  if (!sameContainerCount(spec, oldSpec, "containers", out)) return;
  if (!sameContainerCount(spec, oldSpec, "initContainers", out)) return;
  if (!checkActiveDeadline(spec, oldSpec, out)) return;
  checkTolerations(spec, oldSpec, out);
  checkSchedulingGates(spec, oldSpec, out);
  // A shortcut for a spec without changes, which avoids the copy. Causes already appended by the
  // checks above stay in out.
  if (sameValue(spec, oldSpec)) return;
  const Json munged = withUpdatableFieldsOf(spec, oldSpec);
  if (sameValue(munged, oldSpec)) return;
  out.push_back(FieldForbidden("spec", fmt::format("pod updates may not change fields other than {}\n{}",
                                                   kUpdatableFields, specDiff(oldSpec, munged))));
}

}  // namespace kube::sim
