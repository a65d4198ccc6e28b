#include "opsmetrics/contribution.h"

#include <algorithm>
#include <map>
#include <utility>

#include "apis/domain.h"
#include "kube/client/controller_reference.h"
#include "kube/core/object.h"

namespace rulewarden::opsmetrics {

namespace {

constexpr char kPending[] = "Pending";
// A state the agent never writes (set by hand, or by a newer version): counted apart
// rather than under its own text, which would let anyone add series.
constexpr char kUnknown[] = "Unknown";
// Label values come from the cluster; a longer one is cut, so that one object cannot blow
// up the exposition.
constexpr std::size_t kMaxLabelValue = 253;

std::string bounded(std::string_view value) { return std::string(value.substr(0, kMaxLabelValue)); }

std::string_view stringField(const kube::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

std::string intentState(const kube::Json& object) {
  const kube::Json* state = kube::NestedField(object, {"status", "computedState"});
  if (state == nullptr || !state->is_string() || state->get_ref<const std::string&>().empty()) return kPending;
  const auto& text = state->get_ref<const std::string&>();
  const auto& known = IntentStates();
  return std::find(known.begin(), known.end(), text) != known.end() ? text : kUnknown;
}

bool controlledByIntent(const kube::Json& object) {
  const kube::Json* reference = kube::ControllerOf(object);
  if (reference == nullptr) return false;
  std::string_view api_version = stringField(*reference, "apiVersion");
  if (api_version.substr(0, api_version.find('/')) != apis::kIntentsGroup) return false;
  const auto& kinds = IntentKinds();
  return std::find(kinds.begin(), kinds.end(), stringField(*reference, "kind")) != kinds.end();
}

std::vector<EntryCount> violationEntries(const kube::Json& object) {
  const kube::Json* entries = kube::NestedField(object, {"status", "statusViolations"});
  if (entries == nullptr || !entries->is_array()) return {};
  std::map<std::pair<std::string, std::string>, std::int64_t> counts;
  for (const kube::Json& entry : *entries) {
    if (!entry.is_object()) continue;
    ++counts[{bounded(stringField(entry, "policyDefinitionName")), bounded(stringField(entry, "enforcementAction"))}];
  }
  std::vector<EntryCount> out;
  out.reserve(counts.size());
  for (auto& [labels, count] : counts) out.push_back({labels.first, labels.second, count});
  return out;
}

}  // namespace

KindRole RoleOf(const kube::GroupVersionKind& gvk) {
  if (gvk.group == apis::kIntentsGroup) {
    const auto& kinds = IntentKinds();
    if (std::find(kinds.begin(), kinds.end(), gvk.kind) != kinds.end()) return KindRole::Intent;
  }
  if (gvk.group == apis::kInsightGroup && gvk.kind == "OpaViolation") return KindRole::Violation;
  return KindRole::Other;
}

const std::vector<std::string>& IntentKinds() {
  static const std::vector<std::string> kinds{"OpaPolicy", "PolicyDefinition", "NamespaceQuotaPolicy"};
  return kinds;
}

const std::vector<std::string>& IntentStates() {
  // An intent no controller has reconciled yet has no computed state: it counts as Pending.
  static const std::vector<std::string> states{"Applying", "Complete", "Error", kPending};
  return states;
}

Contribution ContributionOf(KindRole role, const kube::Json& object) {
  Contribution out;
  if (!object.is_object()) return out;
  if (role == KindRole::Intent) out.intent_state = intentState(object);
  if (role == KindRole::Violation) out.entries = violationEntries(object);
  out.managed = controlledByIntent(object);
  return out;
}

}  // namespace rulewarden::opsmetrics
