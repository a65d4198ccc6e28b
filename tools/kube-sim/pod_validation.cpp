/*
 * Checks a pod spec whose defaults are already filled in and adds a cause for every problem found,
 * without stopping at the first. ValidatePodSpec takes the containers, then the init containers,
 * then two pod-level policies, and passes down a path that grows on the way, as in
 * spec.containers[0].ports[1].name. The helpers return nothing and append to the same list, so the
 * order of the calls is the order of the causes. A policy left empty counts as missing, which is
 * why defaulting has to come first.
 */
#include "pod_validation.h"

#include <set>

#include <fmt/format.h>

#include "kube/core/go_quote.h"
#include "metadata_validation.h"
#include "validation_helpers.h"

namespace kube::sim {

namespace {

// Checks a policy-like string field: Required when empty, NotSupported outside supported.
void checkEnum(const Json& obj, const char* field, const std::string& path, const std::vector<std::string>& supported,
               std::vector<FieldCause>& out) {
  const std::string value = StringField(obj, field);
  if (value.empty()) {
    out.push_back(FieldRequired(path, ""));
  } else if (std::find(supported.begin(), supported.end(), value) == supported.end()) {
    out.push_back(FieldNotSupported(path, value, supported));
  }
}

// Absent and non-integer fields give 0, the same as an explicit 0, so callers read 0 as "not set".
std::int64_t intField(const Json& obj, const char* field) {
  auto it = obj.find(field);
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

void validatePorts(const Json& c, const std::string& path, std::vector<FieldCause>& out) {
  const Json* ports = NestedField(c, {"ports"});
  if (ports == nullptr || !ports->is_array()) return;
  // Port names must differ within one container only; two containers may each have a port named
  // http.
  std::set<std::string> names;
  for (std::size_t i = 0; i < ports->size(); ++i) {
    const Json& p = (*ports)[i];
    if (!p.is_object()) continue;
    const std::string at = fmt::format("{}[{}]", path, i);
    if (const std::string name = StringField(p, "name"); !name.empty()) {
      // A malformed name gets a cause per broken rule and is not remembered, so repeating it adds
      // no duplicate cause.
      if (auto errs = PortNameErrors(name); !errs.empty()) {
        for (const auto& e : errs) out.push_back(FieldInvalid(at + ".name", GoQuote(name), e));
      } else if (!names.insert(name).second) {
        out.push_back(FieldDuplicate(at + ".name", GoQuote(name)));
      }
    }
    // Zero is tested before the range so that a port left out is reported as missing, not as out
    // of range. For hostPort below, 0 is accepted.
    if (std::int64_t port = intField(p, "containerPort"); port == 0) {
      out.push_back(FieldRequired(at + ".containerPort", ""));
    } else if (!ValidPortNum(port)) {
      out.push_back(FieldInvalid(at + ".containerPort", std::to_string(port), kPortNumRange));
    }
    if (std::int64_t host = intField(p, "hostPort"); host != 0 && !ValidPortNum(host)) {
      out.push_back(FieldInvalid(at + ".hostPort", std::to_string(host), kPortNumRange));
    }
    checkEnum(p, "protocol", at + ".protocol", {"SCTP", "TCP", "UDP"}, out);
  }
}

void validateContainer(const Json& c, const std::string& path, std::vector<FieldCause>& out) {
  const std::string name = StringField(c, "name");
  if (name.empty()) {
    out.push_back(FieldRequired(path + ".name", ""));
  } else {
    for (const auto& e : DNS1123LabelErrors(name)) out.push_back(FieldInvalid(path + ".name", GoQuote(name), e));
  }
  if (StringField(c, "image").empty()) out.push_back(FieldRequired(path + ".image", ""));
  checkEnum(c, "terminationMessagePolicy", path + ".terminationMessagePolicy", {"File", "FallbackToLogsOnError"}, out);
  validatePorts(c, path + ".ports", out);
  checkEnum(c, "imagePullPolicy", path + ".imagePullPolicy", {"Always", "IfNotPresent", "Never"}, out);
}

// Containers and init containers share one namespace of names.
void validateContainers(const Json& spec, const char* list, const std::string& path, bool required,
                        std::set<std::string>& names, std::vector<FieldCause>& out) {
  const Json* cs = NestedField(spec, {list});
  if (cs == nullptr || !cs->is_array() || cs->empty()) {
    if (required) out.push_back(FieldRequired(path, ""));
    return;
  }
  for (std::size_t i = 0; i < cs->size(); ++i) {
    const Json& c = (*cs)[i];
    const std::string at = fmt::format("{}[{}]", path, i);
    validateContainer(c, at, out);
    const std::string name = StringField(c, "name");
    // validateContainer has already reported the empty name; two nameless containers are not
    // duplicates of each other.
    if (name.empty()) continue;
    if (!names.insert(name).second) out.push_back(FieldDuplicate(at + ".name", GoQuote(name)));
  }
}

}  // namespace

void ValidatePodSpec(const Json& spec, const std::string& path, std::vector<FieldCause>& out) {
  static const Json empty = Json::object();
  // A spec that is not an object is checked as an empty one, which yields the causes for the
  // missing containers and policies.
  const Json& s = spec.is_object() ? spec : empty;
  std::set<std::string> names;
  // The containers fill names first, so an init container that reuses a name is the one reported,
  // at spec.initContainers[i].name.
  validateContainers(s, "containers", path + ".containers", true, names, out);
  validateContainers(s, "initContainers", path + ".initContainers", false, names, out);
  checkEnum(s, "restartPolicy", path + ".restartPolicy", {"Always", "OnFailure", "Never"}, out);
  checkEnum(s, "dnsPolicy", path + ".dnsPolicy", {"ClusterFirstWithHostNet", "ClusterFirst", "Default", "None"}, out);
}

}  // namespace kube::sim
