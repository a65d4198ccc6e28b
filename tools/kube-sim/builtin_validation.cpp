/*
 * Checks built-in objects against the API server's rules and gathers the problems as a list of
 * causes, so one answer can name several fields. ValidateBuiltin picks the checks for a kind;
 * ValidateBuiltinUpdate mostly runs the same ones and then compares the fields that must not
 * change with the old object. The checks expect defaults to be filled in already: a Deployment
 * without a strategy type, or a User subject without an apiGroup, is reported. Missing fields read
 * as null through `fieldOr`, so the checks need no test for each level.
 */
#include "builtin_validation.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "go_values.h"
#include "kube/core/go_quote.h"
#include "kube/core/labels.h"
#include "kube/core/quantity.h"
#include "metadata_validation.h"
#include "pod_update_validation.h"
#include "pod_validation.h"
#include "service_validation.h"
#include "validation_helpers.h"

namespace kube::sim {

namespace {

constexpr const char* kRBACGroup = "rbac.authorization.k8s.io";

bool is(const ResourceType& rt, std::string_view group, std::string_view kind) {
  return !rt.custom && rt.group == group && rt.kind == kind;
}

// Yields one shared null for a missing field or a parent that is not an object, so calls can be
// nested: the selector of an object without a spec is simply null. The result refers into `obj`
// and must not outlive it.
const Json& fieldOr(const Json& obj, const char* field) {
  static const Json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(field);
  return it == obj.end() ? null : *it;
}

// A missing field, or one that is not an integer, passes without a cause; only a negative integer
// is reported.
void nonNegative(const Json& obj, const char* field, const std::string& path, std::vector<FieldCause>& out) {
  const Json& v = fieldOr(obj, field);
  if (v.is_number_integer() && v.get<std::int64_t>() < 0) {
    out.push_back(FieldInvalid(path, v.dump(), "must be greater than or equal to 0"));
  }
}

// A percentage or a non-negative count; its value for comparisons (a percentage's number).
std::int64_t intOrPercent(const Json& v, const std::string& path, std::vector<FieldCause>& out) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // The length test asks for at least one digit: "25%" passes, while "%", "25" and "-5%" are
    // refused.
    bool ok = s.size() >= 2 && s.back() == '%' &&
              std::all_of(s.begin(), s.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) {
      out.push_back(FieldInvalid(path, GoIntOrString(&v),
                                 "a valid percent string must be a numeric string followed by an ending '%' (e.g. "
                                 "'1%', or '93%', regex used for validation is '[0-9]+%')"));
      // Neither 0 nor above 100, so a malformed value does not also set off the comparisons in
      // `validateStrategy`.
      return -1;
    }
    // Drops the percent sign and reads at most 18 digits, which always fit in 64 bits, so a very
    // long number cannot make stoll throw.
    return std::stoll(s.substr(0, std::min<std::size_t>(s.size() - 1, 18)));
  }
  // A missing value counts as 0 here, as does one that is neither a string nor an integer.
  std::int64_t n = v.is_number_integer() ? v.get<std::int64_t>() : 0;
  if (n < 0) out.push_back(FieldInvalid(path, std::to_string(n), "must be greater than or equal to 0"));
  return n;
}

void validateStrategy(const Json& strategy, std::vector<FieldCause>& out) {
  const std::string path = "spec.strategy";
  const std::string type = StringField(strategy, "type");
  const Json& ru = fieldOr(strategy, "rollingUpdate");
  if (type == "Recreate") {
    if (!ru.is_null()) {
      out.push_back(FieldForbidden(path + ".rollingUpdate", "may not be specified when strategy `type` is 'Recreate'"));
    }
  } else if (type == "RollingUpdate") {
    if (ru.is_null()) {
      out.push_back(FieldRequired(path + ".rollingUpdate", "this should be defaulted and never be nil"));
      // Without the limits there is nothing to compare, and going on would report them a second
      // time as zero.
      return;
    }
    const Json& mu = fieldOr(ru, "maxUnavailable");
    const Json& ms = fieldOr(ru, "maxSurge");
    std::int64_t u = intOrPercent(mu, path + ".rollingUpdate.maxUnavailable", out);
    std::int64_t s = intOrPercent(ms, path + ".rollingUpdate.maxSurge", out);
    // With both at zero a rollout could neither remove an old pod nor add a new one. Count and
    // percentage are alike here: 0 together with "0%" is refused.
    if (u == 0 && s == 0) {
      out.push_back(FieldInvalid(path + ".rollingUpdate.maxUnavailable", GoIntOrString(&mu),
                                 "may not be 0 when `maxSurge` is 0"));
    }
    // Only a percentage is capped: "150%" is refused, while a plain count of 150 passes. maxSurge
    // has no upper limit.
    if (mu.is_string() && u > 100) {
      out.push_back(
          FieldInvalid(path + ".rollingUpdate.maxUnavailable", GoIntOrString(&mu), "must not be greater than 100%"));
    }
  } else {
    // The helper builds the cause, and its message is then replaced by one that prints the
    // strategy as a Go struct.
    out.push_back(FieldNotSupported(path, "", {"Recreate", "RollingUpdate"}));
    // The whole strategy is the value named.
    out.back().message = fmt::format(
        "Unsupported value: apps.DeploymentStrategy{{Type:{}, RollingUpdate:(*apps.RollingUpdateDeployment)(nil)}}: "
        "supported values: \"Recreate\", \"RollingUpdate\"",
        GoQuote(type));
  }
}

// ValidateLabelSelector: operators and their values, label keys and values.
void validateSelector(const Json& sel, const std::string& path, std::vector<FieldCause>& out) {
  if (const Json& exprs = fieldOr(sel, "matchExpressions"); exprs.is_array()) {
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      const std::string at = fmt::format("{}.matchExpressions[{}]", path, i);
      const std::string op = StringField(exprs[i], "operator");
      const Json& values = fieldOr(exprs[i], "values");
      // An empty list is treated like a missing one, so `In` with [] is refused and `Exists` with
      // [] passes.
      const bool hasValues = values.is_array() && !values.empty();
      if (op == "In" || op == "NotIn") {
        if (!hasValues)
          out.push_back(FieldRequired(at + ".values", "must be specified when `operator` is 'In' or 'NotIn'"));
      } else if (op == "Exists" || op == "DoesNotExist") {
        if (hasValues) {
          out.push_back(
              FieldForbidden(at + ".values", "may not be specified when `operator` is 'Exists' or 'DoesNotExist'"));
        }
      } else {
        out.push_back(FieldInvalid(at + ".operator", GoQuote(op), "not a valid selector operator"));
      }
      const std::string key = StringField(exprs[i], "key");
      // Checked whatever the operator was, so one expression can yield causes for its operator,
      // its values and its key.
      for (const auto& e : ValidateLabelKey(key)) out.push_back(FieldInvalid(at + ".key", GoQuote(key), e));
    }
  }
  if (const Json& labels = fieldOr(sel, "matchLabels"); labels.is_object()) {
    for (const auto& [k, v] : labels.items()) {
      // The path names the whole matchLabels map; the offending key or value appears only as the
      // cause's value.
      for (const auto& e : ValidateLabelKey(k)) out.push_back(FieldInvalid(path + ".matchLabels", GoQuote(k), e));
      const std::string value = v.is_string() ? v.get<std::string>() : "";
      for (const auto& e : ValidateLabelValue(value)) {
        out.push_back(FieldInvalid(path + ".matchLabels", GoQuote(value), e));
      }
    }
  }
}

// Gives a value that is not a string as "", the same reading `validateSelector` uses.
LabelSet labelsOf(const Json& labels) {
  LabelSet out;
  if (labels.is_object()) {
    for (const auto& [k, v] : labels.items()) out[k] = v.is_string() ? v.get<std::string>() : "";
  }
  return out;
}

// Causes are added in the order of the checks, the selector first, then the pod template, then the
// rollout settings.
std::vector<FieldCause> validateDeployment(const Json& d) {
  std::vector<FieldCause> out;
  const Json& spec = fieldOr(d, "spec");
  nonNegative(spec, "replicas", "spec.replicas", out);
  const Json& sel = fieldOr(spec, "selector");
  if (sel.is_null()) {
    out.push_back(FieldRequired("spec.selector", ""));
  } else {
    validateSelector(sel, "spec.selector", out);
    const Json& ml = fieldOr(sel, "matchLabels");
    const Json& me = fieldOr(sel, "matchExpressions");
    // Requirements of both forms are counted together, so a single label or a single expression is
    // enough.
    if ((ml.is_object() ? ml.size() : 0) + (me.is_array() ? me.size() : 0) == 0) {
      out.push_back(FieldInvalid("spec.selector", GoLabelSelector(sel), "empty selector is invalid for deployment"));
    }
  }
  auto selector = Selector::FromJson(sel);
  const Json& tmpl = fieldOr(spec, "template");
  // Without a usable selector the template checks are skipped altogether, because there is nothing
  // to match its labels against.
  if (!selector) {
    out.push_back(FieldInvalid("spec.selector", GoLabelSelector(sel), "invalid label selector"));
  } else {
    const Json& labels = fieldOr(fieldOr(tmpl, "metadata"), "labels");
    // An empty selector has been reported above and is not reported again as a mismatch.
    if (!selector->Empty() && !selector->Matches(labelsOf(labels))) {
      out.push_back(FieldInvalid("spec.template.metadata.labels", GoStringMap(&labels),
                                 "`selector` does not match template `labels`"));
    }
    const Json& podSpec = fieldOr(tmpl, "spec");
    ValidatePodSpec(podSpec, "spec.template.spec", out);
    // A Deployment keeps its pods running, so a policy that lets them finish is refused, as is a
    // deadline that would end them.
    if (const std::string rp = StringField(podSpec, "restartPolicy"); rp != "Always") {
      out.push_back(FieldNotSupported("spec.template.spec.restartPolicy", rp, {"Always"}));
    }
    if (!fieldOr(podSpec, "activeDeadlineSeconds").is_null()) {
      out.push_back(FieldForbidden("spec.template.spec.activeDeadlineSeconds",
                                   "activeDeadlineSeconds in ReplicaSet is not Supported"));
    }
  }
  validateStrategy(fieldOr(spec, "strategy"), out);
  nonNegative(spec, "minReadySeconds", "spec.minReadySeconds", out);
  nonNegative(spec, "revisionHistoryLimit", "spec.revisionHistoryLimit", out);
  if (const Json& pds = fieldOr(spec, "progressDeadlineSeconds"); pds.is_number_integer()) {
    nonNegative(spec, "progressDeadlineSeconds", "spec.progressDeadlineSeconds", out);
    const Json& mrs = fieldOr(spec, "minReadySeconds");
    std::int64_t minReady = mrs.is_number_integer() ? mrs.get<std::int64_t>() : 0;
    // Equality is refused too: with minReadySeconds at 600, a deadline of 600 fails and 601
    // passes. A missing minReadySeconds counts as 0, so a deadline of 0 is refused as well.
    if (pds.get<std::int64_t>() <= minReady) {
      out.push_back(FieldInvalid("spec.progressDeadlineSeconds", pds.dump(), "must be greater than minReadySeconds"));
    }
  }
  return out;
}

// ValidateRBACName: a name that is one path segment.
void validateRBACName(const std::string& name, const std::string& path, std::vector<FieldCause>& out) {
  // Either name would be read as a relative step in a URL path. Neither contains a character
  // tested below, so the check ends here.
  if (name == "." || name == "..") {
    out.push_back(FieldInvalid(path, GoQuote(name), fmt::format("may not be '{}'", name)));
    return;
  }
  // Each character is tested by itself, so "a/b%c" yields two causes.
  for (const char* bad : {"/", "%"}) {
    if (name.find(bad) != std::string::npos) {
      out.push_back(FieldInvalid(path, GoQuote(name), fmt::format("may not contain '{}'", bad)));
    }
  }
}

// `namespaced` is true for a RoleBinding and false for a ClusterRoleBinding; it decides which role
// kinds may be referenced and whether a service account must name its namespace.
std::vector<FieldCause> validateBinding(const Json& b, bool namespaced) {
  std::vector<FieldCause> out;
  const Json& ref = fieldOr(b, "roleRef");
  if (const std::string g = StringField(ref, "apiGroup"); g != kRBACGroup) {
    out.push_back(FieldNotSupported("roleRef.apiGroup", g, {kRBACGroup}));
  }
  const std::string kind = StringField(ref, "kind");
  if (namespaced) {
    if (kind != "Role" && kind != "ClusterRole")
      out.push_back(FieldNotSupported("roleRef.kind", kind, {"Role", "ClusterRole"}));
  } else if (kind != "ClusterRole") {
    // A cluster-wide binding has no namespace in which a Role could be looked up.
    out.push_back(FieldNotSupported("roleRef.kind", kind, {"ClusterRole"}));
  }
  if (const std::string name = StringField(ref, "name"); name.empty()) {
    out.push_back(FieldRequired("roleRef.name", ""));
  } else {
    validateRBACName(name, "roleRef.name", out);
  }
  const Json& subjects = fieldOr(b, "subjects");
  // A binding without subjects is valid; it just grants nothing.
  if (!subjects.is_array()) return out;
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const Json& s = subjects[i];
    const std::string at = fmt::format("subjects[{}]", i);
    const std::string name = StringField(s, "name");
    const std::string group = StringField(s, "apiGroup");
    const std::string skind = StringField(s, "kind");
    if (name.empty()) out.push_back(FieldRequired(at + ".name", ""));
    if (skind == "ServiceAccount") {
      // An empty name was already reported as required, so its format is not checked as well.
      if (!name.empty()) {
        for (const auto& e : DNS1123SubdomainErrors(name)) out.push_back(FieldInvalid(at + ".name", GoQuote(name), e));
      }
      // Service accounts are in the core group, whose name is empty; `defaultBinding` leaves their
      // apiGroup unset for the same reason.
      if (!group.empty()) out.push_back(FieldNotSupported(at + ".apiGroup", group, {""}));
      if (!namespaced && StringField(s, "namespace").empty()) out.push_back(FieldRequired(at + ".namespace", ""));
    } else if (skind == "User" || skind == "Group") {
      // The group is compared exactly, so an empty one fails too; `defaultBinding` fills it in
      // beforehand.
      if (group != kRBACGroup) out.push_back(FieldNotSupported(at + ".apiGroup", group, {kRBACGroup}));
    } else {
      out.push_back(FieldNotSupported(at + ".kind", skind, {"ServiceAccount", "User", "Group"}));
    }
  }
  return out;
}

std::vector<FieldCause> validateRules(const Json& role, bool namespaced) {
  std::vector<FieldCause> out;
  const Json& rules = fieldOr(role, "rules");
  if (!rules.is_array()) return out;
  // A missing field, or one that is not a list, counts as 0, the same as an empty list.
  auto count = [](const Json& r, const char* f) {
    const Json& v = fieldOr(r, f);
    return v.is_array() ? v.size() : 0;
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& r = rules[i];
    const std::string at = fmt::format("rules[{}]", i);
    if (count(r, "verbs") == 0) out.push_back(FieldRequired(at + ".verbs", "verbs must contain at least one value"));
    if (count(r, "nonResourceURLs") > 0) {
      const std::string urls = GoStringSlice(&fieldOr(r, "nonResourceURLs"));
      if (namespaced) {
        out.push_back(
            FieldInvalid(at + ".nonResourceURLs", urls, "namespaced rules cannot apply to non-resource URLs"));
      }
      // Separate from the test above, so a Role's rule with both URLs and resources gets two
      // causes.
      if (count(r, "apiGroups") > 0 || count(r, "resources") > 0 || count(r, "resourceNames") > 0) {
        out.push_back(FieldInvalid(at + ".nonResourceURLs", urls,
                                   "rules cannot apply to both regular resources and non-resource URLs"));
      }
      // A rule on URLs names no API groups or resources, so the two requirements below must not
      // apply to it.
      continue;
    }
    if (count(r, "apiGroups") == 0) {
      out.push_back(FieldRequired(at + ".apiGroups", "resource rules must supply at least one api group"));
    }
    if (count(r, "resources") == 0) {
      out.push_back(FieldRequired(at + ".resources", "resource rules must supply at least one resource"));
    }
  }
  return out;
}

// The resources a quota may name without a domain prefix.
bool standardQuotaResource(const std::string& name) {
  static const std::set<std::string> standard{"pods",
                                              "services",
                                              "replicationcontrollers",
                                              "resourcequotas",
                                              "secrets",
                                              "configmaps",
                                              "persistentvolumeclaims",
                                              "services.nodeports",
                                              "services.loadbalancers",
                                              "requests.cpu",
                                              "requests.memory",
                                              "requests.storage",
                                              "requests.ephemeral-storage",
                                              "limits.cpu",
                                              "limits.memory",
                                              "limits.ephemeral-storage",
                                              "cpu",
                                              "memory",
                                              "ephemeral-storage"};
  // A slash marks a name with a domain, such as example.com/gpu, or an object count, such as
  // count/deployments.apps. The prefixes below then matter for names without a slash, like
  // hugepages-2Mi.
  if (standard.contains(name) || name.find('/') != std::string::npos) return true;
  for (const char* prefix : {"hugepages-", "requests.hugepages-", "count/"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

void validateResourceList(const Json& list, const std::string& path, std::vector<FieldCause>& out) {
  if (!list.is_object()) return;
  for (const auto& [name, value] : list.items()) {
    const std::string at = fmt::format("{}[{}]", path, name);
    // A resource name prints bare: its type is a Stringer.
    if (auto errs = QualifiedNameErrors(name); !errs.empty()) {
      // A malformed name gets only its format errors; whether it is a standard resource is asked
      // only of well-formed names.
      for (const auto& e : errs) out.push_back(FieldInvalid(at, name, e));
    } else if (!standardQuotaResource(name)) {
      // One unknown name gives two causes: "gpu" is reported both as not fully qualified and as
      // not a quota resource.
      out.push_back(FieldInvalid(at, name, "must be a standard resource type or fully qualified"));
      out.push_back(FieldInvalid(at, name, "must be a standard resource for quota"));
    }
    // The sign of the canonical form, as milli-values of large amounts overflow.
    if (auto q = Quantity::FromJson(value); q && q->String().starts_with('-')) {
      out.push_back(FieldInvalid(at, GoQuote(q->String()), "must be greater than or equal to 0"));
    }
  }
}

// The status lists follow the same rules as the spec, so a negative `used` amount is refused too.
std::vector<FieldCause> validateQuota(const Json& q) {
  std::vector<FieldCause> out;
  validateResourceList(fieldOr(fieldOr(q, "spec"), "hard"), "spec.hard", out);
  validateResourceList(fieldOr(fieldOr(q, "status"), "hard"), "status.hard", out);
  validateResourceList(fieldOr(fieldOr(q, "status"), "used"), "status.used", out);
  return out;
}

}  // namespace

// An empty result means no problem was found, which is also the answer for kinds without checks
// here, such as ConfigMap.
std::vector<FieldCause> ValidateBuiltin(const ResourceType& rt, const Json& obj) {
  if (is(rt, "apps", "Deployment")) return validateDeployment(obj);
  if (is(rt, "", "Pod")) {
    std::vector<FieldCause> out;
    ValidatePodSpec(fieldOr(obj, "spec"), "spec", out);
    return out;
  }
  if (is(rt, "", "Service")) return ValidateService(obj);
  if (is(rt, kRBACGroup, "RoleBinding")) return validateBinding(obj, true);
  if (is(rt, kRBACGroup, "ClusterRoleBinding")) return validateBinding(obj, false);
  if (is(rt, kRBACGroup, "Role")) return validateRules(obj, true);
  if (is(rt, kRBACGroup, "ClusterRole")) return validateRules(obj, false);
  if (is(rt, "", "ResourceQuota")) return validateQuota(obj);
  return {};
}

// `obj` is the object as it would be stored and `old` the one it replaces. The new object must
// also pass the checks made at creation.
std::vector<FieldCause> ValidateBuiltinUpdate(const ResourceType& rt, const Json& obj, const Json& old) {
  std::vector<FieldCause> out;
  if (is(rt, "apps", "Deployment")) {
    out = ValidateBuiltin(rt, obj);
    const Json& sel = fieldOr(fieldOr(obj, "spec"), "selector");
    if (!DeepEqual(sel, fieldOr(fieldOr(old, "spec"), "selector"))) {
      // Removing the selector counts as a change as well; it is printed as null, next to the
      // "required" cause ValidateBuiltin adds.
      out.push_back(FieldInvalid("spec.selector", sel.is_null() ? "null" : GoLabelSelector(sel), "field is immutable"));
    }
    return out;
  }
  if (is(rt, kRBACGroup, "RoleBinding") || is(rt, kRBACGroup, "ClusterRoleBinding")) {
    out = ValidateBuiltin(rt, obj);
    const Json& ref = fieldOr(obj, "roleRef");
    // The role of a binding is fixed at creation; to grant another one, the binding is deleted and
    // created anew. Subjects may change freely.
    if (!DeepEqual(ref, fieldOr(old, "roleRef"))) {
      out.push_back(FieldInvalid("roleRef", GoRoleRef(&ref), "cannot change roleRef"));
    }
    return out;
  }
  if (is(rt, "", "Pod")) {
    out = ValidateBuiltin(rt, obj);
    ValidatePodUpdate(obj, old, out);
    return out;
  }
  if (is(rt, "", "Service")) {
    // Runs before the general checks so that the causes about changed cluster IPs come first in
    // the list.
    out = ValidateServiceClusterIPsUpdate(obj, old);
    auto rest = ValidateService(obj);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // Kinds without a rule on changes get the creation checks alone, so the old object is not looked
  // at.
  return ValidateBuiltin(rt, obj);
}

}  // namespace kube::sim
