/*
 * Builds the table rows and columns shown for built-in kinds: BuiltinPrinter picks a TablePrinter
 * by API group and plural name, and GenericPrinter gives one with just the name and creation time.
 * A printer pairs a column list with a function that turns one JSON object and the current time
 * into a row. Cells are matched to columns by position alone, so the two lists in a printer must
 * change together. Rows are derived from the object's JSON through small accessors that replace a
 * missing or mistyped array, object, integer or time with an empty or zero value. Pods need the
 * most work: podRow folds init containers, containers, conditions and deletion state into one
 * status text.
 */
#include "table_builtin.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "kube/core/labels.h"
#include "kube/core/quantity.h"
#include "kube/core/time.h"
#include "table_duration.h"
#include "table_service.h"

namespace kube::sim {

namespace {

// These live at namespace scope because arrayAt and objectAt return references; a local empty
// value would dangle once they returned.
const Json kEmptyArray = Json::array();
const Json kEmptyObject = Json::object();

// The trailing number is the column's priority: kubectl shows 0 in its normal output and higher
// values only in wide output.
TableColumn ageColumn() { return {"Age", "string", "", kCreationTimestampDescription, 0}; }
// The declared type is a parameter because the callers differ: roles use "string", while limit
// ranges and the generic printer use "date".
TableColumn createdAtColumn(const char* type) { return {"Created At", type, "", kCreationTimestampDescription, 0}; }

std::string str(const Json& obj, FieldPath path) { return NestedStringOr(obj, path); }

// The result refers into obj or to the shared empty array, so obj must outlive it. Absent, null
// and wrongly typed values all come back as the empty array, which lets callers loop or count
// without a check.
const Json& arrayAt(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  return v != nullptr && v->is_array() ? *v : kEmptyArray;
}

// Works as arrayAt does, for maps: the reference is valid only as long as obj is, and anything but
// an object reads as an empty one.
const Json& objectAt(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  return v != nullptr && v->is_object() ? *v : kEmptyObject;
}

// The cast makes counts signed, so that they can be added to and compared with the other integers
// in a row. Callers pass the result of arrayAt or objectAt, so a missing list or map counts as 0.
std::int64_t countOf(const Json& v) { return static_cast<std::int64_t>(v.size()); }

TablePrinter namespaces() {
  return {{NameColumn(), {"Status", "string", "", "The status of the namespace", 0}, ageColumn()},
          [](const Json& o, TableClock::time_point now) {
            return TableRowCells{Json::array({GetName(o), str(o, {"status", "phase"}), AgeCell(o, now)}), {}};
          }};
}

TablePrinter configMaps() {
  return {{NameColumn(),
           {"Data", "string", "",
            "Data contains the configuration data. Each key must consist of alphanumeric characters, '-', '_' or "
            "'.'. Values with non-UTF-8 byte sequences must use the BinaryData field. The keys stored in Data must "
            "not overlap with the keys in the BinaryData field, this is enforced during validation process.",
            0},
           ageColumn()},
          [](const Json& o, TableClock::time_point now) {
            // Text and binary keys are summed: two keys in data and one in binaryData show as 3.
            auto n = countOf(objectAt(o, {"data"})) + countOf(objectAt(o, {"binaryData"}));
            return TableRowCells{Json::array({GetName(o), n, AgeCell(o, now)}), {}};
          }};
}

TablePrinter secrets() {
  return {{NameColumn(),
           {"Type", "string", "",
            "Used to facilitate programmatic handling of secret data. More info: "
            "https://kubernetes.io/docs/concepts/configuration/secret/#secret-types",
            0},
           {"Data", "string", "",
            "Data contains the secret data. Each key must consist of alphanumeric characters, '-', '_' or '.'. The "
            "serialized form of the secret data is a base64 encoded string, representing the arbitrary (possibly "
            "non-string) data value here. Described in https://tools.ietf.org/html/rfc4648#section-4",
            0},
           ageColumn()},
          [](const Json& o, TableClock::time_point now) {
            return TableRowCells{
                Json::array({GetName(o), str(o, {"type"}), countOf(objectAt(o, {"data"})), AgeCell(o, now)}), {}};
          }};
}

TablePrinter serviceAccounts() {
  return {{NameColumn(),
           {"Secrets", "string", "",
            "Secrets is a list of the secrets in the same namespace that pods running using this ServiceAccount "
            "are allowed to use. Pods are only limited to this list if this service account has a "
            "\"kubernetes.io/enforce-mountable-secrets\" annotation set to \"true\". This field should not be used "
            "to find auto-generated service account token secrets for use outside of pods. Instead, tokens can be "
            "requested directly using the TokenRequest API, or service account token secrets can be manually "
            "created. More info: https://kubernetes.io/docs/concepts/configuration/secret",
            0},
           ageColumn()},
          [](const Json& o, TableClock::time_point now) {
            return TableRowCells{Json::array({GetName(o), countOf(arrayAt(o, {"secrets"})), AgeCell(o, now)}), {}};
          }};
}

// Brings both sides of a quota entry into the same notation. A null pointer means no usage is
// recorded and gives "0"; a value that does not parse as a quantity is shown as it was written
// rather than failing the row.
std::string canonicalQuantity(const Json* v) {
  if (v == nullptr) return "0";
  auto q = Quantity::FromJson(*v);
  if (q) return q->String();
  return v->is_string() ? v->get<std::string>() : DumpJson(*v);
}

TablePrinter resourceQuotas() {
  return {
      {NameColumn(),
       ageColumn(),
       {"Request", "string", "", "Request represents a minimum amount of cpu/memory that a container may consume.", 0},
       {"Limit", "string", "",
        "Limits control the maximum amount of cpu/memory that a container may use independent of contention on "
        "the node.",
        0}},
      [](const Json& o, TableClock::time_point now) {
        // kube-sim runs no quota controller to copy spec.hard into status; the spec stands in
        // for it, as a real cluster shows the quota once its controller has run.
        const Json* statusHard = NestedField(o, {"status", "hard"});
        // Only a missing or non-object status.hard falls back to the spec. An empty object in
        // status.hard is still taken, and the row then lists no resources.
        const Json& hard =
            statusHard != nullptr && statusHard->is_object() ? *statusHard : objectAt(o, {"spec", "hard"});
        const Json& used = objectAt(o, {"status", "used"});
        // Keys of a JSON object come in name order, the order the server sorts resources in.
        std::string requests, limits;
        // The limits drive the loop, so a resource found only in used is not shown. With hard
        // {"limits.cpu": "2", "pods": "10"} and used {"pods": "3"}, the Request cell reads "pods:
        // 3/10" and the Limit cell "limits.cpu: 0/2".
        for (auto it = hard.begin(); it != hard.end(); ++it) {
          const std::string& resource = it.key();
          auto u = used.find(resource);
          std::string entry = fmt::format("{}: {}/{}, ", resource, canonicalQuantity(u == used.end() ? nullptr : &*u),
                                          canonicalQuantity(&it.value()));
          // Only the text before the first dot decides the column: "limits.memory" goes to Limit,
          // while "requests.memory", "pods" and other names without that exact prefix go to
          // Request.
          auto dot = resource.find('.');
          (dot != std::string::npos && resource.substr(0, dot) == "limits" ? limits : requests) += entry;
        }
        // Each entry was appended with a separator, so the last one has to be cut off. An empty
        // list has no separator and passes through unchanged.
        auto trim = [](std::string s) {
          if (s.ends_with(", ")) s.resize(s.size() - 2);
          return s;
        };
        return TableRowCells{Json::array({GetName(o), AgeCell(o, now), trim(requests), trim(limits)}), {}};
      }};
}

// The clock argument is left unnamed because the cell holds the creation time itself, not an age
// that depends on the current time.
TablePrinter createdAtOnly(const char* type) {
  return {{NameColumn(), createdAtColumn(type)}, [](const Json& o, TableClock::time_point) {
            return TableRowCells{Json::array({GetName(o), CreatedAtCell(o)}), {}};
          }};
}

TablePrinter roleBindings() {
  return {{NameColumn(),
           {"Role", "string", "",
            "RoleRef can reference a Role in the current namespace or a ClusterRole in the global namespace. If the "
            "RoleRef cannot be resolved, the Authorizer must return an error. This field is immutable.",
            0},
           ageColumn(),
           {"Users", "string", "", "Users in the roleBinding", 1},
           {"Groups", "string", "", "Groups in the roleBinding", 1},
           {"ServiceAccounts", "string", "", "ServiceAccounts in the roleBinding", 1}},
          [](const Json& o, TableClock::time_point now) {
            // Joins the kind and name of the reference, as in "ClusterRole/view", so that a Role
            // and a ClusterRole with the same name can be told apart.
            std::string role = str(o, {"roleRef", "kind"}) + "/" + str(o, {"roleRef", "name"});
            std::vector<std::string> users, groups, sas;
            for (const auto& s : arrayAt(o, {"subjects"})) {
              std::string kind = s.value("kind", ""), name = s.value("name", "");
              // Service accounts are namespaced, so they are written as namespace/name, while
              // users and groups are plain names. A subject of some other kind matches none of the
              // three tests and does not appear.
              if (kind == "ServiceAccount") sas.push_back(s.value("namespace", "") + "/" + name);
              if (kind == "User") users.push_back(name);
              if (kind == "Group") groups.push_back(name);
            }
            return TableRowCells{
                Json::array({GetName(o), role, AgeCell(o, now), fmt::format("{}", fmt::join(users, ", ")),
                             fmt::format("{}", fmt::join(groups, ", ")), fmt::format("{}", fmt::join(sas, ", "))}),
                {}};
          }};
}

TablePrinter webhookConfigurations() {
  return {{NameColumn(),
           {"Webhooks", "integer", "", "Webhooks indicates the number of webhooks registered in this configuration", 0},
           ageColumn()},
          [](const Json& o, TableClock::time_point now) {
            return TableRowCells{Json::array({GetName(o), countOf(arrayAt(o, {"webhooks"})), AgeCell(o, now)}), {}};
          }};
}

TablePrinter podSecurityPolicies() {
  auto spec = [](const char* what) { return fmt::format("{} of the pod security policy.", what); };
  return {
      {NameColumn(),
       {"Priv", "string", "", spec("privileged determines if a pod can request to be run as privileged"), 0},
       {"Caps", "string", "", spec("allowedCapabilities"), 0},
       {"SELinux", "string", "", spec("seLinux"), 0},
       {"RunAsUser", "string", "", spec("runAsUser"), 0},
       {"FsGroup", "string", "", spec("fsGroup"), 0},
       {"SupGroup", "string", "", spec("supplementalGroups"), 0},
       {"ReadOnlyRootFs", "string", "", spec("readOnlyRootFilesystem"), 0},
       {"Volumes", "string", "", spec("volumes"), 0}},
      [](const Json& o, TableClock::time_point) {
        auto joined = [&](FieldPath path) {
          std::vector<std::string> parts;
          // An element that is not a string adds an empty part, so its position still shows as a
          // gap between commas.
          for (const auto& v : arrayAt(o, path)) parts.push_back(v.is_string() ? v.get<std::string>() : "");
          return fmt::format("{}", fmt::join(parts, ","));
        };
        const Json* priv = NestedField(o, {"spec", "privileged"});
        const Json* ro = NestedField(o, {"spec", "readOnlyRootFilesystem"});
        // Priv is sent as the text "true" or "false", but ReadOnlyRootFs as a JSON boolean. In
        // both cases a missing or non-boolean field counts as false.
        return TableRowCells{
            Json::array({GetName(o), (priv != nullptr && priv->is_boolean() && priv->get<bool>()) ? "true" : "false",
                         joined({"spec", "allowedCapabilities"}), str(o, {"spec", "seLinux", "rule"}),
                         str(o, {"spec", "runAsUser", "rule"}), str(o, {"spec", "fsGroup", "rule"}),
                         str(o, {"spec", "supplementalGroups", "rule"}),
                         ro != nullptr && ro->is_boolean() && ro->get<bool>(), joined({"spec", "volumes"})}),
            {}};
      }};
}

// Fractions, strings and null read as 0 just as a missing field does, so a Deployment without a
// status still gets numeric cells.
std::int64_t intAt(const Json& obj, FieldPath path) {
  const Json* v = NestedField(obj, path);
  return v != nullptr && v->is_number_integer() ? v->get<std::int64_t>() : 0;
}

TablePrinter deployments() {
  return {
      {NameColumn(),
       {"Ready", "string", "", "Number of the pod with ready state", 0},
       {"Up-to-date", "string", "",
        "Total number of non-terminated pods targeted by this deployment that have the desired template spec.", 0},
       {"Available", "string", "",
        "Total number of available pods (ready for at least minReadySeconds) targeted by this deployment.", 0},
       ageColumn(),
       {"Containers", "string", "", "Names of each container in the template.", 1},
       {"Images", "string", "", "Images referenced by each container in the template.", 1},
       {"Selector", "string", "",
        "Label selector for pods. Existing ReplicaSets whose pods are selected by this will be the ones "
        "affected by this deployment.",
        1}},
      [](const Json& o, TableClock::time_point now) {
        std::vector<std::string> names, images;
        // Both lists are filled once per container, so the n-th image belongs to the n-th name; a
        // container without an image contributes an empty text and keeps them aligned.
        for (const auto& c : arrayAt(o, {"spec", "template", "spec", "containers"})) {
          names.push_back(c.value("name", ""));
          images.push_back(c.value("image", ""));
        }
        // A stored Deployment always has a valid selector; one that does not parse shows none.
        const Json* sel = NestedField(o, {"spec", "selector"});
        auto selector = Selector::FromJson(sel != nullptr ? *sel : Json());
        // Ready compares the status with the wanted count from the spec: 2 ready replicas out of 3
        // give "2/3", and a Deployment with no status yet gives "0/3".
        return TableRowCells{
            Json::array({GetName(o),
                         fmt::format("{}/{}", intAt(o, {"status", "readyReplicas"}), intAt(o, {"spec", "replicas"})),
                         intAt(o, {"status", "updatedReplicas"}), intAt(o, {"status", "availableReplicas"}),
                         AgeCell(o, now), fmt::format("{}", fmt::join(names, ",")),
                         fmt::format("{}", fmt::join(images, ",")), selector ? selector->String() : ""}),
            {}};
      }};
}

TablePrinter leases() {
  return {{NameColumn(),
           {"Holder", "string", "", "holderIdentity contains the identity of the holder of a current lease.", 0},
           ageColumn()},
          [](const Json& o, TableClock::time_point now) {
            return TableRowCells{Json::array({GetName(o), str(o, {"spec", "holderIdentity"}), AgeCell(o, now)}), {}};
          }};
}

// Pods -----------------------------------------------------------------------------------

Time timeAt(const Json& obj, FieldPath path) {
  // A missing, non-string or unparsable time becomes the zero Time, so callers must test IsZero
  // before they compare or print it.
  const Json* v = NestedField(obj, path);
  if (v == nullptr || !v->is_string()) return {};
  auto t = Time::Parse(v->get<std::string>());
  return t ? *t : Time{};
}

// The first condition of the given type settles the answer, even if a later duplicate says
// otherwise. A type that is not listed counts as not true.
bool conditionTrue(const Json& pod, const std::string& type) {
  for (const auto& c : arrayAt(pod, {"status", "conditions"})) {
    if (c.value("type", "") == type) return c.value("status", "") == "True";
  }
  return false;
}

std::int64_t restartCount(const Json& status) {
  const Json* n = NestedField(status, {"restartCount"});
  return n != nullptr && n->is_number_integer() ? n->get<std::int64_t>() : 0;
}

// A container's reason from a terminated state without one: the signal, else the exit code.
std::string exitText(const Json& terminated, const std::string& prefix) {
  auto num = [&](const char* key) {
    auto it = terminated.find(key);
    return it != terminated.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  // A signal takes precedence over the exit code: signal 9 with exit code 137 and prefix "Init:"
  // gives "Init:Signal:9". A missing number reads as 0, so a state with neither gives "ExitCode:0"
  // after the prefix.
  if (num("signal") != 0) return fmt::format("{}Signal:{}", prefix, num("signal"));
  return fmt::format("{}ExitCode:{}", prefix, num("exitCode"));
}

// The status text starts as the phase and is overwritten by later findings, so the order of the
// steps is their precedence: status.reason, a scheduling gate, init containers, ordinary
// containers and finally deletion. The ready and restart counts are gathered in the same passes
// over the container statuses.
TableRowCells podRow(const Json& pod, TableClock::time_point now) {
  const Json& initSpecs = arrayAt(pod, {"spec", "initContainers"});
  std::map<std::string, bool> restartableInit;  // init container name -> runs as a sidecar
  std::int64_t total = countOf(arrayAt(pod, {"spec", "containers"}));
  for (const auto& c : initSpecs) {
    // An init container that restarts Always keeps running beside the ordinary ones, so it counts
    // towards the total: two containers and one such sidecar make the second number of Ready 3.
    bool sidecar = c.value("restartPolicy", "") == "Always";
    restartableInit[c.value("name", "")] = sidecar;
    if (sidecar) ++total;
  }
  std::string phase = str(pod, {"status", "phase"});
  std::string reason = phase;
  if (auto r = str(pod, {"status", "reason"}); !r.empty()) reason = r;
  for (const auto& c : arrayAt(pod, {"status", "conditions"})) {
    if (c.value("type", "") == "PodScheduled" && c.value("reason", "") == "SchedulingGated") reason = "SchedulingGated";
  }

  // Sidecar restarts are kept apart from the sum over init containers because only the sidecar
  // share is carried over once the pod is past initialization.
  std::int64_t restarts = 0, sidecarRestarts = 0, ready = 0;
  Time lastRestart, lastSidecarRestart;
  bool initializing = false;
  const Json& initStatuses = arrayAt(pod, {"status", "initContainerStatuses"});
  for (std::size_t i = 0; i < initStatuses.size(); ++i) {
    const Json& cs = initStatuses[i];
    // A status whose name has no init container in the spec gets a new false entry here and is
    // treated as an ordinary init container.
    bool sidecar = restartableInit[cs.value("name", "")];
    restarts += restartCount(cs);
    Time finished = timeAt(cs, {"lastState", "terminated", "finishedAt"});
    if (!finished.IsZero() && lastRestart < finished) lastRestart = finished;
    if (sidecar) {
      sidecarRestarts += restartCount(cs);
      if (!finished.IsZero() && lastSidecarRestart < finished) lastSidecarRestart = finished;
    }
    const Json* terminated = NestedField(cs, {"state", "terminated"});
    const Json* waiting = NestedField(cs, {"state", "waiting"});
    const Json* started = NestedField(cs, {"started"});
    std::int64_t exitCode = terminated ? terminated->value("exitCode", std::int64_t{0}) : 0;
    // This init container has finished successfully and no longer holds the pod back. A missing
    // exit code reads as 0 and counts as success too.
    if (terminated && terminated->is_object() && exitCode == 0) continue;
    // A sidecar is not expected to exit, so having started is enough to let the next init
    // container go ahead. It adds to the ready count only when it also reports ready.
    if (sidecar && started && started->is_boolean() && started->get<bool>()) {
      if (cs.value("ready", false)) ++ready;
      continue;
    }
    if (terminated && terminated->is_object()) {
      std::string why = terminated->value("reason", "");
      // A failed init container shows its reason, as in "Init:Error", or without one its code, as
      // in "Init:ExitCode:1".
      reason = why.empty() ? exitText(*terminated, "Init:") : "Init:" + why;
    } else if (waiting && waiting->is_object() && !waiting->value("reason", "").empty() &&
               waiting->value("reason", "") != "PodInitializing") {
      // PodInitializing is kept out of this branch because it only says that the container is
      // waiting its turn; the progress count below tells more.
      reason = "Init:" + waiting->value("reason", "");
    } else {
      // The index equals the number of init containers already passed: with the first of three
      // done and the second running, this gives "Init:1/3". The second number comes from the spec,
      // since the status list may be shorter.
      reason = fmt::format("Init:{}/{}", i, initSpecs.size());
    }
    initializing = true;
    // Init containers run in order, so the first one that is not done explains the pod's state,
    // and those after it are not examined.
    break;
  }

  // The Initialized condition lets ordinary containers be examined even when an init container
  // looks unfinished, for example because it is being run again. Otherwise the Init: text stands
  // and the restarts shown are those of the init containers visited.
  if (!initializing || conditionTrue(pod, "Initialized")) {
    // Restarts of ordinary init containers are dropped from here on. With 2 of those, 1 for a
    // sidecar and 3 for a container, the row shows 4.
    restarts = sidecarRestarts;
    lastRestart = lastSidecarRestart;
    bool hasRunning = false;
    const Json& statuses = arrayAt(pod, {"status", "containerStatuses"});
    // Going backwards while overwriting reason makes the first container in the list win: if it
    // waits in CrashLoopBackOff and the second ended with Error, the pod shows CrashLoopBackOff.
    for (auto it = statuses.rbegin(); it != statuses.rend(); ++it) {
      const Json& cs = *it;
      restarts += restartCount(cs);
      Time finished = timeAt(cs, {"lastState", "terminated", "finishedAt"});
      if (!finished.IsZero() && lastRestart < finished) lastRestart = finished;
      const Json* terminated = NestedField(cs, {"state", "terminated"});
      const Json* waiting = NestedField(cs, {"state", "waiting"});
      const Json* running = NestedField(cs, {"state", "running"});
      bool isTerminated = terminated && terminated->is_object();
      if (waiting && waiting->is_object() && !waiting->value("reason", "").empty()) {
        reason = waiting->value("reason", "");
      } else if (isTerminated && !terminated->value("reason", "").empty()) {
        reason = terminated->value("reason", "");
      } else if (isTerminated) {
        reason = exitText(*terminated, "");
      } else if (cs.value("ready", false) && running && running->is_object()) {
        hasRunning = true;
        // Reached only when the container has neither a waiting reason nor a terminated state, so
        // a stale ready flag on a stopped container does not raise the count.
        ++ready;
      }
    }
    // One container that completed must not make the whole pod look finished while another still
    // runs; the Ready condition then chooses between Running and NotReady.
    if (reason == "Completed" && hasRunning) reason = conditionTrue(pod, "Ready") ? "Running" : "NotReady";
  }

  // An explicit null timestamp means the same as none: the pod is not being deleted.
  bool deleting = NestedField(pod, {"metadata", "deletionTimestamp"}) != nullptr &&
                  !NestedField(pod, {"metadata", "deletionTimestamp"})->is_null();
  // Reads status.reason again because the container passes above may have overwritten the local
  // reason. This test must precede the next one, or a pod on a lost node would show as
  // Terminating.
  if (deleting && str(pod, {"status", "reason"}) == "NodeLost") {
    reason = "Unknown";
  } else if (deleting && phase != "Succeeded" && phase != "Failed") {
    // A pod that has already succeeded or failed keeps its own text while it waits to be removed.
    reason = "Terminating";
  }

  std::string restartText = std::to_string(restarts);
  // The time is the latest end of a previous run, taken from lastState. Without a restart or a
  // usable time, the cell is just the number.
  if (restarts != 0 && !lastRestart.IsZero()) {
    restartText = fmt::format("{} ({} ago)", restarts, HumanDuration(now - lastRestart.Value()));
  }

  TableRowCells row;
  // The row condition tells clients that the pod has finished. Both outcomes use the type
  // Completed and differ in their reason; other phases leave the conditions as they were.
  if (phase == "Succeeded") {
    row.conditions = Json::array({{{"type", "Completed"},
                                   {"status", "True"},
                                   {"reason", "Succeeded"},
                                   {"message", "The pod has completed successfully."}}});
  } else if (phase == "Failed") {
    row.conditions = Json::array(
        {{{"type", "Completed"}, {"status", "True"}, {"reason", "Failed"}, {"message", "The pod failed."}}});
  }

  auto orNone = [](std::string s) { return s.empty() ? std::string("<none>") : s; };
  std::string ip = str(pod, {"status", "podIP"});
  // The first entry of podIPs replaces podIP whenever the list is not empty; podIP serves only
  // when there is no list.
  if (const Json& ips = arrayAt(pod, {"status", "podIPs"}); !ips.empty()) ip = str(ips[0], {"ip"});
  std::string gates = "<none>";
  if (const Json& rg = arrayAt(pod, {"spec", "readinessGates"}); !rg.empty()) {
    int trueCount = 0;
    // Each gate is looked up among the pod's conditions, and the break stops at the first of its
    // type so that duplicates are not counted twice. A gate without a condition is unmet: two
    // gates with one True give "1/2".
    for (const auto& g : rg) {
      std::string type = g.value("conditionType", "");
      for (const auto& c : arrayAt(pod, {"status", "conditions"})) {
        if (c.value("type", "") != type) continue;
        if (c.value("status", "") == "True") ++trueCount;
        break;
      }
    }
    gates = fmt::format("{}/{}", trueCount, rg.size());
  }
  // These nine cells follow the column order declared in pods(), so a new column needs its cell at
  // the same position here.
  row.cells =
      Json::array({GetName(pod), fmt::format("{}/{}", ready, total), reason, restartText, AgeCell(pod, now), orNone(ip),
                   orNone(str(pod, {"spec", "nodeName"})), orNone(str(pod, {"status", "nominatedNodeName"})), gates});
  return row;
}

TablePrinter pods() {
  return {{NameColumn(),
           {"Ready", "string", "", "The aggregate readiness state of this pod for accepting traffic.", 0},
           {"Status", "string", "", "The aggregate status of the containers in this pod.", 0},
           {"Restarts", "string", "",
            "The number of times the containers in this pod have been restarted and when the last container in "
            "this pod has restarted.",
            0},
           ageColumn(),
           {"IP", "string", "",
            "podIP address allocated to the pod. Routable at least within the cluster. Empty if not yet allocated.", 1},
           {"Node", "string", "",
            "NodeName is a request to schedule this pod onto a specific node. If it is non-empty, the scheduler "
            "simply schedules this pod onto that node, assuming that it fits resource requirements.",
            1},
           {"Nominated Node", "string", "",
            "nominatedNodeName is set only when this pod preempts other pods on the node, but it cannot schedule "
            "right away as preemption victims receive their graceful termination periods. This field does not "
            "guarantee that the pod will be scheduled on this node. Scheduler may decide to place the pod elsewhere "
            "if other nodes become available sooner. Scheduler may also decide to give the resources on this node "
            "to a higher priority pod that is created after preemption. As a result, this field may be different "
            "than PodSpec.nodeName when the pod is scheduled.",
            1},
           {"Readiness Gates", "string", "",
            "If specified, all readiness gates will be evaluated for pod readiness. A pod is ready when all its "
            "containers are ready AND all conditions specified in the readiness gates have status equal to \"True\" "
            "More info: https://git.k8s.io/enhancements/keps/sig-network/580-pod-readiness-gates",
            1}},
          podRow};
}

}  // namespace

TablePrinter GenericPrinter() {
  // Shares its columns and rows with the limit range printer, but sets nullRowsWhenEmpty on its
  // own copy, so limit ranges are unaffected.
  auto p = createdAtOnly("date");
  p.nullRowsWhenEmpty = true;
  return p;
}

// The empty group is the core API. The group is compared as well as the plural, so a custom
// resource named "pods" in another group does not get the pod columns. An unknown pair gives
// nullopt and leaves the choice of a fallback to the caller; each match builds a new printer.
std::optional<TablePrinter> BuiltinPrinter(const std::string& group, const std::string& plural) {
  if (group.empty()) {
    if (plural == "namespaces") return namespaces();
    if (plural == "configmaps") return configMaps();
    if (plural == "secrets") return secrets();
    if (plural == "serviceaccounts") return serviceAccounts();
    if (plural == "resourcequotas") return resourceQuotas();
    if (plural == "limitranges") return createdAtOnly("date");
    if (plural == "pods") return pods();
    if (plural == "services") return ServicePrinter();
  }
  if (group == "apps" && plural == "deployments") return deployments();
  if (group == "coordination.k8s.io" && plural == "leases") return leases();
  if (group == "rbac.authorization.k8s.io") {
    if (plural == "roles" || plural == "clusterroles") return createdAtOnly("string");
    if (plural == "rolebindings" || plural == "clusterrolebindings") return roleBindings();
  }
  if (group == "admissionregistration.k8s.io" &&
      (plural == "mutatingwebhookconfigurations" || plural == "validatingwebhookconfigurations")) {
    return webhookConfigurations();
  }
  if (group == "policy" && plural == "podsecuritypolicies") return podSecurityPolicies();
  return std::nullopt;
}

}  // namespace kube::sim
