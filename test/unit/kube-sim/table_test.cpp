/*
 * Checks how objects are rendered as Table rows, from single cells up to answers over HTTP. The
 * lower tests build JSON objects whose timestamps are set back from one fixed instant, pass that
 * same instant to the duration, JSONPath and printer functions, and compare cells exactly. The
 * negotiation test covers how an Accept header and includeObject pick a Table version or a plain
 * answer. The server tests then create objects through a client and read them back as tables; rows
 * there are aged by the server's own clock, so these tests compare names, counts and timestamps
 * but no age.
 */
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api_server.h"
#include "in_process_sim.h"
#include "kube/core/time.h"
#include "table_builtin.h"
#include "table_crd.h"
#include "table_duration.h"
#include "table_jsonpath.h"
#include "table_response.h"

namespace kube::sim {
namespace {

using namespace std::chrono_literals;

// A fixed now, 18250 days after the clock's epoch, used in place of the real time so that ages
// come out the same on each run. An object stamped with stamp() must be rendered with this value,
// or its age is meaningless.
const auto kNow = TableClock::time_point{} + std::chrono::hours(24 * 365 * 50);

// Returns the timestamp text of a moment the given time before kNow. kNow lies on a whole second,
// so the cast to seconds loses nothing: stamp(303s) read back against kNow is exactly 303 seconds,
// shown as 5m3s.
std::string stamp(std::chrono::seconds ago) {
  return Time(std::chrono::time_point_cast<std::chrono::seconds>(kNow - ago)).String();
}

// Pairs of values on both sides of each boundary pin where a smaller unit is dropped. 303s is 5
// minutes and 3 seconds, but from 600s on the seconds vanish, so 659s is still 10m. Minutes last
// until 179m, then 190min reads 3h10m, and from 8h the minutes go. Days start at 48h and lose
// their hours at 8d. 760 days are two years of 365 plus 30, hence 2y30d, while from 8y on the days
// are dropped and nine years and 100 days read 9y.
TEST(HumanDurationTest, CoarsensWithAgeAtTheServersBoundaries) {
  struct Case {
    // Nanoseconds let the table hold -1500ms, which shows that a time slightly in the future still
    // reads 0s; at -2s it becomes <invalid>. Coarser literals such as 47h + 59min convert to it
    // without loss.
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {-2s, "<invalid>"},
      {-1500ms, "0s"},
      {-1s, "0s"},
      {0s, "0s"},
      {119s, "119s"},
      {120s, "2m"},
      {303s, "5m3s"},
      {599s, "9m59s"},
      {600s, "10m"},
      {659s, "10m"},
      {179min, "179m"},
      {180min, "3h"},
      {190min, "3h10m"},
      {8h, "8h"},
      {47h + 59min, "47h"},
      {48h, "2d"},
      {52h, "2d4h"},
      {24h * 8, "8d"},
      {24h * 729, "729d"},
      {24h * 730, "2y"},
      {24h * 760, "2y30d"},
      {24h * 365 * 8, "8y"},
      {24h * 365 * 9 + 24h * 100, "9y"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanDuration(c.d), c.want) << c.d.count() << "ns";
}

// Both cells read the same field, but only the age depends on now. Without a timestamp they differ
// as well: the age says <unknown>, while the creation cell prints the zero time of year 1.
TEST(HumanDurationTest, AgeAndCreatedAtCellsReadTheCreationTimestamp) {
  Json obj = {{"metadata", {{"creationTimestamp", stamp(303s)}}}};
  EXPECT_EQ(AgeCell(obj, kNow), "5m3s");
  EXPECT_EQ(CreatedAtCell(obj), stamp(303s));
  Json none = {{"metadata", Json::object()}};
  EXPECT_EQ(AgeCell(none, kNow), "<unknown>");
  EXPECT_EQ(CreatedAtCell(none), "0001-01-01T00:00:00Z");
}

// The text of the first value a path selects, or "(none)".
std::string first(const std::string& path, const Json& doc) {
  auto p = JsonPath::Parse(path);
  // A path that fails to parse becomes text instead of stopping the test, so a case reports the
  // parser's message next to the value it wanted.
  if (!p) return "parse error: " + p.error().Message();
  auto found = p->Find(doc);
  // Just the front match is rendered, so .spec.ports[*].port, which matches 80 and 443, gives 80.
  // An empty result is "(none)", which differs from the text of a null that was found.
  return found.empty() ? "(none)" : JsonPathText(*found.front());
}

// Each path is run against one document that has a value of every shape a column may meet:
// strings, integers, a float, a boolean, null, lists and nested maps.
TEST(JsonPathTest, SelectsWhatPrinterColumnsAddress) {
  Json doc = Json::parse(R"({
    "metadata": {"name": "n", "labels": {"app.kubernetes.io/name": "web"}},
    "spec": {"replicas": 3, "ratio": 2.0, "on": true, "ports": [{"port": 80}, {"port": 443}],
             "tags": ["a", "b"], "nested": {"b": 1, "a": "<x>"}, "nothing": null},
    "status": {"conditions": [{"type": "Synced", "status": "False"}, {"type": "Ready", "status": "True"}]}
  })");
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {".metadata.name", "n"},
      {"$.metadata.name", "n"},
      {".spec.replicas", "3"},
      {".spec.ratio", "2"},
      {".spec.on", "true"},
      {".spec.ports[0].port", "80"},
      {".spec.ports[-1].port", "443"},
      {".spec.ports[2].port", "(none)"},
      {".spec.ports[*].port", "80"},
      {".spec.tags", R"(["a","b"])"},
      {".spec.nested", R"({"a":"\u003cx\u003e","b":1})"},
      {".spec.nothing", "<no value>"},
      {".metadata.labels['app.kubernetes.io/name']", "web"},
      {R"(.metadata.labels.app\.kubernetes\.io/name)", "web"},
      {R"(.status.conditions[?(@.type=="Ready")].status)", "True"},
      {R"(.status.conditions[?(@.type != "Synced")].type)", "Ready"},
      {".status.conditions[?(@.missing)].type", "(none)"},
      {"..port", "80"},
      {".spec.missing.deeper", "(none)"},
      {".metadata.name.deeper", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(first(c.path, doc), c.want) << c.path;
}

TEST(JsonPathTest, RefusesPathsItCannotRead) {
  // One kind of mistake each: an empty path, no leading dot or $, an unclosed bracket, a word as
  // an index, an unknown operator, a filter without its closing parenthesis, and an unclosed
  // quote. Parse has to refuse them up front, since a printer relies on that to notice an unusable
  // column.
  for (const char* bad : {"", "spec.x", ".spec[", ".spec[x]", ".a[?(@.x ~ 1)]", ".a[?(@.x == 1]", ".a['x]"}) {
    EXPECT_FALSE(JsonPath::Parse(bad)) << bad;
  }
}

// A value that doesn't fit the declared type gives a null cell, not a converted one: the string
// "3" is no integer and "true" no boolean. Conversion does happen inside a type, where 3.9 is cut
// to 3 for an integer column, and a string column accepts a map by printing it as JSON.
TEST(CustomResourcePrinterTest, CellsAreTypedAsTheColumnDeclares) {
  struct Case {
    const char* type;
    Json value;
    Json want;
  };
  // Dates have four outcomes. 50 hours ago reads 2d2h, text that is no timestamp reads <invalid>,
  // an empty string reads <unknown>, and a number gives null because it isn't text at all.
  const Case cases[] = {
      {"integer", 3, 3},
      {"integer", 3.9, 3},
      {"integer", "3", nullptr},
      {"number", 2, 2.0},
      {"boolean", true, true},
      {"boolean", "true", nullptr},
      {"string", Json{{"k", 1}}, R"({"k":1})"},
      {"date", stamp(50h), "2d2h"},
      {"date", "yesterday", "<invalid>"},
      {"date", "", "<unknown>"},
      {"date", 5, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CustomColumnCell(c.type, &c.value, kNow), c.want) << c.type << " " << c.value.dump();
  }
  // A null pointer stands for a path that selected nothing, which is separate from a pointer to a
  // JSON null. The cell is then null whatever the object holds.
  EXPECT_EQ(CustomColumnCell("string", nullptr, kNow), nullptr);
}

// The name column is put in front in both variants. A version that defines no columns gets an age
// column after it, while a version that defines some gets exactly those, so it has to list Age
// itself to have one.
TEST(CustomResourcePrinterTest, ColumnsFollowTheVersionsPrinterColumns) {
  Json obj = {{"metadata", {{"name", "v1"}, {"creationTimestamp", stamp(90s)}}},
              {"spec", {{"involvedObject", {{"kind", "ConfigMap"}}}, {"size", 4}}}};

  auto defaults = CustomResourcePrinter(Json::array());
  ASSERT_EQ(defaults.columns.size(), 2u);
  EXPECT_EQ(defaults.columns[1].name, "Age");
  EXPECT_EQ(defaults.columns[1].type, "date");
  EXPECT_EQ(defaults.row(obj, kNow).cells, Json::array({"v1", "90s"}));

  // The column list ends at the first path that doesn't parse. Broken uses "spec" without a
  // leading dot, so it is dropped and so is After, although After's own path is valid. Missing has
  // a valid path that finds nothing, so it keeps its column and yields a null cell. Replacing
  // "stop" by "skip" would let After appear in the names below.
  auto printer = CustomResourcePrinter(Json::parse(R"([
    {"name": "Kind", "type": "string", "jsonPath": ".spec.involvedObject.kind"},
    {"name": "Size", "type": "integer", "jsonPath": ".spec.size", "priority": 1, "description": "how big"},
    {"name": "Missing", "type": "string", "jsonPath": ".spec.none"},
    {"name": "Age", "type": "date", "jsonPath": ".metadata.creationTimestamp"},
    {"name": "Broken", "type": "string", "jsonPath": "spec"},
    {"name": "After", "type": "string", "jsonPath": ".spec.size"}
  ])"));
  std::vector<std::string> names;
  for (const auto& c : printer.columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Kind", "Size", "Missing", "Age"}));
  // Kind declares no description, so one is made from its jsonPath; Size below declares its own
  // and keeps it.
  EXPECT_EQ(printer.columns[1].description,
            "Custom resource definition column (in JSONPath format): .spec.involvedObject.kind");
  EXPECT_EQ(printer.columns[2].priority, 1);
  EXPECT_EQ(printer.columns[2].description, "how big");
  // Cells must line up one to one with the five columns: Size stays the number 4, and the path
  // without a match holds its place with null. Leaving the null out would shift the age under the
  // wrong heading.
  EXPECT_EQ(printer.row(obj, kNow).cells, Json::parse(R"(["v1", "ConfigMap", 4, null, "90s"])"));
}

Json cellsOf(const std::string& group, const std::string& plural, const Json& obj) {
  auto printer = BuiltinPrinter(group, plural);
  // A kind without a printer yields a JSON string instead of an array, so a comparison fails with
  // readable text. The string's size() is 1, so the size checks in the pod and service tests stop
  // before its cells are indexed.
  if (!printer) return "no printer";
  return printer->row(obj, kNow).cells;
}

TEST(BuiltinPrinterTest, CountsAndReferencesOfSimpleKinds) {
  Json meta = {{"name", "x"}, {"creationTimestamp", stamp(10s)}};
  // Keys of data and binaryData are added up, one from each here, which gives the count of 2.
  EXPECT_EQ(cellsOf("", "configmaps", {{"metadata", meta}, {"data", {{"a", "1"}}}, {"binaryData", {{"b", "AA=="}}}}),
            Json::parse(R"(["x", 2, "10s"])"));
  EXPECT_EQ(cellsOf("", "secrets", {{"metadata", meta}, {"type", "Opaque"}, {"data", {{"a", "MQ=="}}}}),
            Json::parse(R"(["x", "Opaque", 1, "10s"])"));
  EXPECT_EQ(cellsOf("", "namespaces", {{"metadata", meta}, {"status", {{"phase", "Terminating"}}}}),
            Json::parse(R"(["x", "Terminating", "10s"])"));
  // Kinds can end in either time format. Limit ranges show the creation timestamp as stored, where
  // the config map above shows an age.
  EXPECT_EQ(cellsOf("", "limitranges", {{"metadata", meta}}), Json::array({"x", stamp(10s)}));
  // Subjects are split by kind into three cells after the age: users and groups by name, service
  // accounts as namespace/name. Names in one cell are joined with a comma and a space, in the
  // order of the subjects list.
  EXPECT_EQ(cellsOf("rbac.authorization.k8s.io", "rolebindings",
                    {{"metadata", meta},
                     {"roleRef", {{"kind", "ClusterRole"}, {"name", "view"}}},
                     {"subjects", Json::parse(R"([{"kind":"User","name":"ann"},{"kind":"User","name":"bob"},
                        {"kind":"Group","name":"devs"},{"kind":"ServiceAccount","name":"sa","namespace":"ns"}])")}}),
            Json::parse(R"(["x", "ClusterRole/view", "10s", "ann, bob", "devs", "ns/sa"])"));
  // Custom resource definitions have no printer of their own here; the server test further down
  // reads them with the columns Name and Created At.
  EXPECT_FALSE(BuiltinPrinter("apiextensions.k8s.io", "customresourcedefinitions"));
}

// While the status has hard limits they are the ones shown, so the spec's cpu of 9 stays out of
// the first result. Keys starting with "limits." go to the last cell and the others to the one
// before, each sorted by key. Amounts are normalized, 1000m to 1 and 1024Mi to 1Gi, and a resource
// missing from used counts as 0, hence limits.memory: 0/1Gi. The object has no creationTimestamp,
// so its age is <unknown>.
TEST(BuiltinPrinterTest, QuotaSplitsRequestsFromLimitsInCanonicalForm) {
  Json quota = Json::parse(R"({"metadata": {"name": "q"},
    "spec": {"hard": {"cpu": "9"}},
    "status": {"hard": {"requests.cpu": "1000m", "limits.memory": "1024Mi", "pods": "10", "limits.cpu": "2"},
               "used": {"requests.cpu": "500m", "pods": "3"}}})");
  EXPECT_EQ(cellsOf("", "resourcequotas", quota),
            Json::parse(
                R"(["q", "<unknown>", "pods: 3/10, requests.cpu: 500m/1", "limits.cpu: 0/2, limits.memory: 0/1Gi"])"));
  // Without a status yet, the spec's limits show with nothing used.
  quota.erase("status");
  EXPECT_EQ(cellsOf("", "resourcequotas", quota), Json::parse(R"(["q", "<unknown>", "cpu: 0/9", ""])"));
}

TEST(BuiltinPrinterTest, PodStatusReadyAndRestartsFollowTheContainerStates) {
  struct Case {
    const char* what;
    const char* pod;                // metadata and creationTimestamp are added
    std::vector<std::string> want;  // READY, STATUS, RESTARTS
  };
  // Placed 300 seconds before kNow, which is what turns into "5m ago" behind the restart count.
  std::string crashedAt = stamp(300s);
  // The status cell takes the most specific reason it can find. A status reason replaces the
  // phase, a waiting or terminated container replaces Running, and an unfinished init container
  // gives Init: with the number done or its exit code. With no reason given, signal 9 is shown in
  // preference to exit code 137. A started init container with restartPolicy Always counts like a
  // normal one: 2/2 ready, and 1 + 2 restarts make 3. A completed container beside a running one
  // gives NotReady here because the pod has no Ready condition.
  const Case cases[] = {
      {"unscheduled",
       R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]},"status":{"phase":"Pending"}})",
       {"0/2", "Pending", "0"}},
      {"status reason wins over phase",
       R"({"spec":{"containers":[{"name":"a"}]},"status":{"phase":"Failed","reason":"Evicted"}})",
       {"0/1", "Evicted", "0"}},
      {"running and ready",
       R"({"spec":{"containers":[{"name":"a"}]},"status":{"phase":"Running",
          "containerStatuses":[{"name":"a","ready":true,"restartCount":0,"state":{"running":{}}}]}})",
       {"1/1", "Running", "0"}},
      {"crash loop with the last restart's age",
       R"({"spec":{"containers":[{"name":"a"}]},"status":{"phase":"Running",
          "containerStatuses":[{"name":"a","ready":false,"restartCount":3,
            "state":{"waiting":{"reason":"CrashLoopBackOff"}},
            "lastState":{"terminated":{"exitCode":1,"finishedAt":"CRASHED"}}}]}})",
       {"0/1", "CrashLoopBackOff", "3 (5m ago)"}},
      {"terminated without a reason",
       R"({"spec":{"containers":[{"name":"a"}]},"status":{"phase":"Running",
          "containerStatuses":[{"name":"a","state":{"terminated":{"exitCode":137,"signal":9}}}]}})",
       {"0/1", "Signal:9", "0"}},
      {"an init container still running",
       R"({"spec":{"initContainers":[{"name":"i"}],"containers":[{"name":"a"}]},"status":{"phase":"Pending",
          "initContainerStatuses":[{"name":"i","state":{"running":{}}}],
          "containerStatuses":[{"name":"a","state":{"waiting":{"reason":"PodInitializing"}}}]}})",
       {"0/1", "Init:0/1", "0"}},
      {"a failed init container",
       R"({"spec":{"initContainers":[{"name":"i"}],"containers":[{"name":"a"}]},"status":{"phase":"Pending",
          "initContainerStatuses":[{"name":"i","state":{"terminated":{"exitCode":2}}}]}})",
       {"0/1", "Init:ExitCode:2", "0"}},
      {"a started sidecar counts as a ready container",
       R"({"spec":{"initContainers":[{"name":"s","restartPolicy":"Always"}],"containers":[{"name":"a"}]},
          "status":{"phase":"Running","conditions":[{"type":"Initialized","status":"True"}],
          "initContainerStatuses":[{"name":"s","started":true,"ready":true,"restartCount":1,"state":{"running":{}}}],
          "containerStatuses":[{"name":"a","ready":true,"restartCount":2,"state":{"running":{}}}]}})",
       {"2/2", "Running", "3"}},
      {"completed while another still runs",
       R"({"spec":{"containers":[{"name":"a"},{"name":"b"}]},"status":{"phase":"Running",
          "containerStatuses":[{"name":"a","ready":true,"state":{"running":{}}},
                               {"name":"b","state":{"terminated":{"exitCode":0,"reason":"Completed"}}}]}})",
       {"1/2", "NotReady", "0"}},
      {"being deleted",
       R"({"metadata":{"deletionTimestamp":"2020-01-01T00:00:00Z"},
          "spec":{"containers":[{"name":"a"}]},"status":{"phase":"Running"}})",
       {"0/1", "Terminating", "0"}},
  };
  for (const auto& c : cases) {
    std::string text = c.pod;
    // The table holds literals, while the crash time is computed, so a marker in the text is
    // swapped for it before parsing. 7 is the length of CRASHED; cases without the marker pass
    // through unchanged.
    if (auto at = text.find("CRASHED"); at != std::string::npos) text.replace(at, 7, crashedAt);
    Json pod = Json::parse(text);
    // Indexing creates metadata where the text has none and otherwise adds to it, so the case
    // being deleted keeps its deletionTimestamp.
    pod["metadata"]["name"] = "p";
    pod["metadata"]["creationTimestamp"] = stamp(3600s);
    Json cells = cellsOf("", "pods", pod);
    // The size is asserted before cells are read by index, since the lines below rely on the fixed
    // layout of nine cells.
    ASSERT_EQ(cells.size(), 9u) << c.what;
    EXPECT_EQ((std::vector<std::string>{cells[1], cells[2], cells[3]}), c.want) << c.what;
    // An hour still reads in minutes, because hours start at 180 minutes.
    EXPECT_EQ(cells[4], "60m") << c.what;
  }
}

// The pod is finished and has both address fields set, with different values, so the test shows
// which one wins: the first entry of podIPs, not podIP.
TEST(BuiltinPrinterTest, PodWideColumnsAndFinishedRows) {
  Json pod = Json::parse(R"({"metadata":{"name":"p"},
    "spec":{"nodeName":"n1","containers":[{"name":"a"}],"readinessGates":[{"conditionType":"x/gate"}]},
    "status":{"phase":"Succeeded","podIP":"10.0.0.1","podIPs":[{"ip":"10.0.0.2"}],
              "conditions":[{"type":"x/gate","status":"True"}]}})");
  auto printer = BuiltinPrinter("", "pods");
  ASSERT_TRUE(printer);
  auto row = printer->row(pod, kNow);
  EXPECT_EQ(row.cells[5], "10.0.0.2");
  EXPECT_EQ(row.cells[6], "n1");
  EXPECT_EQ(row.cells[7], "<none>");
  EXPECT_EQ(row.cells[8], "1/1");
  // The one readiness gate counts as passed because a condition of the same type has the status
  // True, giving 1 of 1.
  ASSERT_TRUE(row.conditions.is_array());
  // A pod in a final phase marks its row with a Completed condition whose reason is the phase, so
  // a client can tell finished rows apart without reading the cells.
  EXPECT_EQ(row.conditions[0]["type"], "Completed");
  EXPECT_EQ(row.conditions[0]["reason"], "Succeeded");
  int wide = 0;
  // Adds 1 for each column with a priority above zero, the ones meant for wide output; these are
  // the four cells checked above by index 5 to 8.
  for (const auto& c : printer->columns) wide += c.priority > 0;
  EXPECT_EQ(wide, 4);
}

TEST(BuiltinPrinterTest, ServiceAddressesAndPortsAsKubectlShowsThem) {
  struct Case {
    const char* what;
    const char* spec;
    const char* status;
    std::vector<std::string> want;  // TYPE, CLUSTER-IP, EXTERNAL-IP, PORT(S), SELECTOR
  };
  const Case cases[] = {
      {"cluster IP",
       R"({"type":"ClusterIP","clusterIPs":["10.96.0.5"],"selector":{"tier":"db","app":"web"},
          "ports":[{"port":80,"protocol":"TCP"},{"port":53,"protocol":"UDP"}]})",
       "{}",
       {"ClusterIP", "10.96.0.5", "<none>", "80/TCP,53/UDP", "app=web,tier=db"}},
      {"external IPs",
       R"({"type":"ClusterIP","clusterIPs":["10.96.0.5"],"externalIPs":["1.2.3.4","5.6.7.8"],
          "ports":[{"port":80,"protocol":"TCP"}]})",
       "{}",
       {"ClusterIP", "10.96.0.5", "1.2.3.4,5.6.7.8", "80/TCP", "<none>"}},
      {"headless without ports",
       R"({"type":"ClusterIP","clusterIP":"None","clusterIPs":["None"]})",
       "{}",
       {"ClusterIP", "None", "<none>", "<none>", "<none>"}},
      {"node ports",
       R"({"type":"NodePort","clusterIPs":["10.96.0.5"],
          "ports":[{"port":80,"nodePort":30080,"protocol":"TCP"},{"port":443,"protocol":"TCP"}]})",
       "{}",
       {"NodePort", "10.96.0.5", "<none>", "80:30080/TCP,443/TCP", "<none>"}},
      {"load balancer still pending",
       R"({"type":"LoadBalancer","clusterIPs":["10.96.0.5"],
          "ports":[{"port":80,"nodePort":30080,"protocol":"TCP"}]})",
       R"({"loadBalancer":{}})",
       {"LoadBalancer", "10.96.0.5", "<pending>", "80:30080/TCP", "<none>"}},
      {"load balancer ingress sorted, then external IPs",
       R"({"type":"LoadBalancer","clusterIPs":["10.96.0.5"],
          "externalIPs":["9.9.9.9"],"ports":[{"port":80,"protocol":"TCP"}]})",
       R"({"loadBalancer":{"ingress":[{"ip":"5.5.5.5"},{"hostname":"lb.example.com"},{"ip":"5.5.5.5"},
          {"ip":"4.4.4.4","hostname":"ignored.example.com"}]}})",
       {"LoadBalancer", "10.96.0.5", "4.4.4.4,5.5.5.5,lb.example.com,9.9.9.9", "80/TCP", "<none>"}},
      {"external name",
       R"({"type":"ExternalName","externalName":"db.example.com"})",
       "{}",
       {"ExternalName", "<none>", "db.example.com", "<none>", "<none>"}},
  };
  for (const auto& c : cases) {
    Json svc = {{"metadata", {{"name", "s"}, {"creationTimestamp", stamp(90s)}}},
                {"spec", Json::parse(c.spec)},
                {"status", Json::parse(c.status)}};
    Json cells = cellsOf("", "services", svc);
    // Stops before the indexing below if the row has another length than the seven cells the
    // layout expects.
    ASSERT_EQ(cells.size(), 7u) << c.what;
    EXPECT_EQ(cells[0], "s") << c.what;
    // Index 5 is left out because it holds the age, which is the same for each case and is checked
    // separately.
    EXPECT_EQ((std::vector<std::string>{cells[1], cells[2], cells[3], cells[4], cells[6]}), c.want) << c.what;
    EXPECT_EQ(cells[5], "90s") << c.what;
  }
  auto printer = BuiltinPrinter("", "services");
  ASSERT_TRUE(printer);
  std::vector<std::string> names;
  // The star marks columns with a priority above zero, so names and priorities are compared in one
  // list.
  for (const auto& col : printer->columns) names.push_back(col.name + (col.priority > 0 ? "*" : ""));
  EXPECT_EQ(names,
            (std::vector<std::string>{"Name", "Type", "Cluster-IP", "External-IP", "Port(s)", "Age", "Selector*"}));
}

// Readiness is readyReplicas over the replicas asked for in the spec, 2/3, followed by the updated
// and available counts as numbers. Selector expressions follow the plain labels with their values
// sorted, so front, edge turns into (edge,front).
TEST(BuiltinPrinterTest, DeploymentReplicasContainersAndSelector) {
  Json deploy = Json::parse(R"({"metadata":{"name":"d"},
    "spec":{"replicas":3,"selector":{"matchLabels":{"app":"web"},
              "matchExpressions":[{"key":"tier","operator":"In","values":["front","edge"]}]},
            "template":{"spec":{"containers":[{"name":"c","image":"nginx:1"},{"name":"s","image":"envoy"}]}}},
    "status":{"replicas":3,"readyReplicas":2,"updatedReplicas":1,"availableReplicas":2}})");
  deploy["metadata"]["creationTimestamp"] = stamp(7200s);
  EXPECT_EQ(cellsOf("apps", "deployments", deploy),
            Json::parse(R"j(["d", "2/3", 1, 2, "120m", "c,s", "nginx:1,envoy", "app=web,tier in (edge,front)"])j"));
  // Before any status, nothing is ready.
  deploy.erase("status");
  // The 3 comes from the spec, which is still there; the ready count falls back to 0 when the
  // status is gone.
  EXPECT_EQ(cellsOf("apps", "deployments", deploy)[1], "0/3");
  EXPECT_EQ(cellsOf("coordination.k8s.io", "leases",
                    {{"metadata", {{"name", "l"}, {"creationTimestamp", stamp(5s)}}},
                     {"spec", {{"holderIdentity", "agent-1"}}}}),
            Json::parse(R"(["l", "agent-1", "5s"])"));
}

// Clauses are tried from left to right. One that can't be served, such as protobuf, version v2 or
// a foreign group, is passed over, so protobuf followed by a JSON table gives a table. Plain JSON
// can be served, so when it comes first it ends the search and a later table clause has no effect.
// Parameter order and spaces inside a clause don't matter.
TEST(NegotiateTableTest, TheFirstServableClauseDecides) {
  struct Case {
    const char* accept;
    const char* want;  // the Table apiVersion, or "" for a plain answer
  };
  const Case cases[] = {
      {"application/json;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1beta1;g=meta.k8s.io,application/"
       "json",
       "meta.k8s.io/v1"},
      {"application/json;as=Table;v=v1beta1;g=meta.k8s.io", "meta.k8s.io/v1beta1"},
      {"application/json; as=Table; g=meta.k8s.io; v=v1", "meta.k8s.io/v1"},
      {"application/vnd.kubernetes.protobuf;as=Table;v=v1;g=meta.k8s.io,application/json;as=Table;v=v1;g=meta.k8s.io",
       "meta.k8s.io/v1"},
      {"application/json;as=Table;v=v2;g=meta.k8s.io,application/json", ""},
      {"application/json;as=Table;v=v1;g=example.com", ""},
      {"application/json,application/json;as=Table;v=v1;g=meta.k8s.io", ""},
      {"*/*", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = NegotiateTable(c.accept, "");
    // The answer has two layers: the outer one says whether the request is acceptable, the inner
    // one whether a Table was chosen. A plain answer is therefore a success with an empty inner
    // value, read below as "".
    ASSERT_TRUE(got) << c.accept;
    EXPECT_EQ(*got ? (*got)->apiVersion : "", c.want) << c.accept;
  }
  const char* table = "application/json;as=Table;v=v1;g=meta.k8s.io";
  for (const char* ok : {"", "Metadata", "Object", "None"}) EXPECT_TRUE(NegotiateTable(table, ok)) << ok;
  // The includeObject value is matched against a fixed set, with an empty one allowed. Another
  // value is refused with 400 and quoted in the message, but only once a table has been
  // negotiated.
  auto bad = NegotiateTable(table, "Everything");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 400);
  EXPECT_EQ(bad.error().status["message"], "unrecognized includeObject value: \"Everything\"");
  EXPECT_TRUE(NegotiateTable("application/json", "Everything")) << "only a table read looks at includeObject";
}

class TableServerTest : public InProcessSimTest {
 protected:
  // Creates an object and insists on 201. ASSERT leaves just this helper, not the calling test, so
  // a failed creation is recorded here and the test goes on to its reads.
  void post(const std::string& path, const std::string& body) {
    auto r = cli_->Post(path, body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
  }

  // Reads a path as a table of the given version. ASSERT can't be used in a function that returns
  // a value, so a failed request is recorded with EXPECT and answered with a JSON null. The header
  // also accepts plain JSON, as a second choice.
  Json table(const std::string& path, const char* version = "v1") {
    auto r = cli_->Get(
        path, {{"Accept", fmt::format("application/json;as=Table;v={};g=meta.k8s.io,application/json", version)}});
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body);
  }

  // The table is const, so columnDefinitions has to be present: a const JSON object can't add a
  // missing key. If its value is null, the loop runs zero times and the list is empty.
  static std::vector<std::string> columnNames(const Json& t) {
    std::vector<std::string> out;
    for (const auto& c : t["columnDefinitions"]) out.push_back(c["name"]);
    return out;
  }
};

// Three config maps are created, a and b labelled web and c labelled db. With the selector
// tier=web and a limit of 1, the first page has a, the second b, and c must not show up. Doubled
// braces in the body are fmt's escape for single ones.
TEST_F(TableServerTest, ListsPageAndFilterAsPlainListsDo) {
  for (const char* name : {"a", "b", "c"}) {
    post("/api/v1/namespaces/default/configmaps",
         fmt::format(R"({{"metadata":{{"name":"{}","labels":{{"tier":"{}"}}}},"data":{{"k":"v"}}}})", name,
                     name[0] == 'c' ? "db" : "web"));
  }
  Json first = table("/api/v1/namespaces/default/configmaps?limit=1&labelSelector=tier%3Dweb");
  EXPECT_EQ(first["kind"], "Table");
  EXPECT_EQ(first["apiVersion"], "meta.k8s.io/v1");
  EXPECT_EQ(columnNames(first), (std::vector<std::string>{"Name", "Data", "Age"}));
  EXPECT_EQ(first["columnDefinitions"][0]["format"], "name");
  ASSERT_EQ(first["rows"].size(), 1u);
  EXPECT_EQ(first["rows"][0]["cells"][0], "a");
  EXPECT_EQ(first["rows"][0]["cells"][1], 1);
  Json object = first["rows"][0]["object"];
  EXPECT_EQ(object["kind"], "PartialObjectMetadata");
  EXPECT_EQ(object["apiVersion"], "meta.k8s.io/v1");
  EXPECT_EQ(object["metadata"]["namespace"], "default");
  EXPECT_EQ(object["metadata"]["labels"]["tier"], "web");
  // The row's default object carries metadata alone. The data is gone from it, yet the count cell
  // above still says 1, so cells must be computed from the full object before it is reduced.
  EXPECT_FALSE(object.contains("data"));

  Json plain = Json::parse(cli_->Get("/api/v1/namespaces/default/configmaps?limit=1&labelSelector=tier%3Dweb")->body);
  // Nothing is written between the two reads, so even the resourceVersion has to agree; a creation
  // in between would break the comparison.
  EXPECT_EQ(first["metadata"], plain["metadata"]) << "resourceVersion, continue and remainingItemCount as for the list";

  std::string next = first["metadata"].value("continue", "");
  // An empty token would turn the next request into another first page, so the test stops if
  // paging didn't start.
  ASSERT_FALSE(next.empty());
  Json rest = table("/api/v1/namespaces/default/configmaps?limit=1&labelSelector=tier%3Dweb&continue=" + next);
  ASSERT_EQ(rest["rows"].size(), 1u);
  EXPECT_EQ(rest["rows"][0]["cells"][0], "b");
}

// The asked version applies to the Table and to the reduced metadata object, both v1beta1 here. A
// full object asked for with includeObject=Object keeps its own version, v1. With None the row
// still exists, but its object is null.
TEST_F(TableServerTest, SingleReadsHonourIncludeObjectAndTheAskedVersion) {
  post("/api/v1/namespaces", R"({"metadata":{"name":"team"}})");
  Json full = table("/api/v1/namespaces/team?includeObject=Object", "v1beta1");
  EXPECT_EQ(full["apiVersion"], "meta.k8s.io/v1beta1");
  EXPECT_EQ(columnNames(full), (std::vector<std::string>{"Name", "Status", "Age"}));
  ASSERT_EQ(full["rows"].size(), 1u);
  // The posted namespace has no status, so Active is filled in on the server's side.
  EXPECT_EQ(full["rows"][0]["cells"][1], "Active");
  EXPECT_EQ(full["rows"][0]["object"]["kind"], "Namespace");
  EXPECT_EQ(full["rows"][0]["object"]["apiVersion"], "v1");
  // A single object has no list metadata, so the table takes over the resourceVersion of its one
  // row.
  EXPECT_EQ(full["metadata"]["resourceVersion"], full["rows"][0]["object"]["metadata"]["resourceVersion"]);
  EXPECT_EQ(table("/api/v1/namespaces/team", "v1beta1")["rows"][0]["object"]["apiVersion"], "meta.k8s.io/v1beta1");
  EXPECT_TRUE(table("/api/v1/namespaces/team?includeObject=None")["rows"][0]["object"].is_null());

  // Errors stay ordinary Status objects even when the client accepts nothing but a Table; clients
  // would otherwise have to look for the failure in rows.
  auto missing = cli_->Get("/api/v1/namespaces/nope", {{"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io"}});
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(Json::parse(missing->body)["kind"], "Status");
  auto bad =
      cli_->Get("/api/v1/namespaces?includeObject=All", {{"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io"}});
  EXPECT_EQ(bad->status, 400);
}

TEST_F(TableServerTest, CustomResourcesUseTheirVersionsPrinterColumns) {
  // Two served versions differ in their columns: v1 defines Size and Ready, v2 none. Both schemas
  // are open, so spec.size and the status conditions survive the creation without being declared.
  // The widget is posted right after this call returns, so the new type has to be served by then.
  post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced",
             "names": {"kind": "Widget", "plural": "widgets", "singular": "widget"},
             "versions": [
               {"name": "v1", "served": true, "storage": true,
                "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}},
                "additionalPrinterColumns": [
                  {"name": "Size", "type": "integer", "jsonPath": ".spec.size"},
                  {"name": "Ready", "type": "string", "jsonPath": ".status.conditions[?(@.type==\"Ready\")].status"}]},
               {"name": "v2", "served": true, "storage": false,
                "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}}}]}})");
  post("/apis/example.com/v1/namespaces/default/widgets",
       R"({"apiVersion":"example.com/v1","kind":"Widget","metadata":{"name":"w"},"spec":{"size":3},
           "status":{"conditions":[{"type":"Ready","status":"True"}]}})");

  Json v1 = table("/apis/example.com/v1/namespaces/default/widgets");
  EXPECT_EQ(columnNames(v1), (std::vector<std::string>{"Name", "Size", "Ready"}));
  ASSERT_EQ(v1["rows"].size(), 1u);
  EXPECT_EQ(v1["rows"][0]["cells"], Json::parse(R"(["w", 3, "True"])"));

  // The same stored object read through v2: it gets the default Name and Age columns, and the full
  // object in the row carries the version that was asked for, not the one it was created with. The
  // path has no namespace, so this also covers the list across namespaces.
  Json v2 = table("/apis/example.com/v2/widgets?includeObject=Object");
  EXPECT_EQ(columnNames(v2), (std::vector<std::string>{"Name", "Age"}));
  EXPECT_EQ(v2["columnDefinitions"][1]["type"], "date");
  EXPECT_EQ(v2["rows"][0]["object"]["apiVersion"], "example.com/v2");

  Json crds = table("/apis/apiextensions.k8s.io/v1/customresourcedefinitions");
  EXPECT_EQ(columnNames(crds), (std::vector<std::string>{"Name", "Created At"}));
  EXPECT_EQ(crds["rows"][0]["cells"][1], crds["rows"][0]["object"]["metadata"]["creationTimestamp"]);
  // An empty result differs by printer: custom resources answer with an empty array, the
  // definitions themselves with null.
  EXPECT_TRUE(table("/apis/example.com/v1/widgets?labelSelector=none%3Dhere")["rows"].is_array());
  EXPECT_TRUE(table("/apis/apiextensions.k8s.io/v1/customresourcedefinitions?labelSelector=x%3Dy")["rows"].is_null())
      << "the generic printer leaves an empty list's rows unset";
}

// The resourceVersion is taken after a was created, so the watch starts behind that event and
// reports just what the writer does: b added, then a deleted.
TEST_F(TableServerTest, WatchEventsCarryOneRowTablesAndHeadersOnlyFirst) {
  post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})");
  std::string rv = Json::parse(cli_->Get("/api/v1/namespaces/default/configmaps")->body)["metadata"]["resourceVersion"];
  // The watch below blocks cli_ until it ends, so the changes come from a second thread with its
  // own client. The pause gives the watch time to open before the first change.
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    // The address is host:port, split at the last colon so that colons within the host part don't
    // matter.
    httplib::Client w(server_->Address().substr(0, server_->Address().rfind(':')),
                      std::stoi(server_->Address().substr(server_->Address().rfind(':') + 1)));
    w.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"b"},"data":{"k":"v"}})",
           "application/json");
    w.Delete("/api/v1/namespaces/default/configmaps/a");
  });
  std::string stream;
  // The server ends the watch after two seconds, which is what lets this call return. The pause
  // and both writes have to fit in that time.
  auto r = cli_->Get("/api/v1/namespaces/default/configmaps?watch=true&timeoutSeconds=2&resourceVersion=" + rv,
                     {{"Accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json"}},
                     [&](const char* data, size_t n) {
                       // Chunks needn't match event borders, so the bytes are collected first and
                       // cut into events later. Returning true keeps the transfer going.
                       stream.append(data, n);
                       return true;
                     });
  // The thread is joined before the next ASSERT. Leaving the test with it still joinable would
  // terminate the whole process.
  writer.join();
  ASSERT_TRUE(r);
  std::vector<Json> events;
  // Events are separated by line breaks. The condition finds the next break and ends the loop when
  // there is none, so text after the last break is ignored; pos then moves just past the break.
  for (std::size_t pos = 0, nl; (nl = stream.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    events.push_back(Json::parse(stream.substr(pos, nl - pos)));
  }
  ASSERT_EQ(events.size(), 2u) << stream;
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[0]["object"]["kind"], "Table");
  EXPECT_EQ(columnNames(events[0]["object"]), (std::vector<std::string>{"Name", "Data", "Age"}));
  EXPECT_EQ(events[0]["object"]["rows"][0]["cells"][0], "b");
  EXPECT_EQ(events[0]["object"]["rows"][0]["cells"][1], 1);
  EXPECT_EQ(events[1]["type"], "DELETED");
  // Column definitions come with the first event alone, so a client has to remember them for the
  // rest of the stream. The event isn't const, so a missing key reads as null here too.
  EXPECT_TRUE(events[1]["object"]["columnDefinitions"].is_null());
  EXPECT_EQ(events[1]["object"]["rows"][0]["cells"][0], "a");
}

}  // namespace
}  // namespace kube::sim
