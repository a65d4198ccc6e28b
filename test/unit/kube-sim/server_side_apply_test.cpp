// Managed fields and server-side apply as the API server keeps them: every write records
// its manager, apply owns exactly what it applies, and a change to another manager's field
// is a conflict unless forced. Served over real HTTP.

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api_server.h"
#include "field_set.h"
#include "in_process_sim.h"

namespace kube::sim {
namespace {

// RFC 3339 at seconds, as managed fields carry it: "2006-01-02T15:04:05Z".
bool isSecondsTime(const std::string& t) {
  // In the shape, d stands for one digit and each other character for itself.
  // "2006-01-02T15:04:05Z" matches; with a fraction of a second it would be longer and fail on
  // size. Just the shape is checked, so a month of 99 would pass.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths are needed before the loop, which uses one index for both strings.
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool digit = t[i] >= '0' && t[i] <= '9';
    // The comparison binds tighter than the conditional, so this reads: where the shape has d,
    // fail on a non-digit, otherwise fail on a differing character.
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  return true;
}

// This content type is what makes a PATCH an apply. The tests send merge patches to the same
// paths, and those are recorded as updates.
constexpr const char* kApplyType = "application/apply-patch+yaml";
constexpr const char* kConfigMaps = "/api/v1/namespaces/default/configmaps";

// The helpers that write return the raw result, because many tests expect a refusal and want its
// status and body; get and createCRD check for success themselves. Requests go through cli_, and
// server_ is used to wait for the controllers.
class ServerSideApplyTest : public InProcessSimTest {
 protected:
  httplib::Result apply(const std::string& path, const std::string& manager, const std::string& yaml,
                        bool force = false) {
    // An empty manager leaves the parameter out altogether, which the test of a missing manager
    // relies on. With mgr-b and force the query becomes ?fieldManager=mgr-b&force=true; with force
    // alone it would start with the question mark. The name goes into the URL unescaped, so it has
    // to be one that needs no escaping.
    std::string query = manager.empty() ? "" : "?fieldManager=" + manager;
    if (force) query += (query.empty() ? "?" : "&") + std::string("force=true");
    return cli_->Patch(path + query, yaml, kApplyType);
  }

  // Each call aims at the same ConfigMap c, so successive calls in a test build on each other. The
  // data is a YAML flow map, and its digits are quoted because ConfigMap values are strings and a
  // bare 1 would be read as a number.
  httplib::Result applyConfigMap(const std::string& manager, const std::string& data, bool force = false) {
    return apply(std::string(kConfigMaps) + "/c", manager,
                 "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\ndata: " + data + "\n", force);
  }

  Json get(const std::string& path) {
    auto r = cli_->Get(path);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. Without an answer the caller gets a null Json.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? Json::parse(r->body) : Json();
  }

  // manager/operation[/subresource] -> fieldsV1, for comparing whole entries at once.
  static Json owners(const Json& object) {
    // Time and apiVersion are left out, so a comparison does not depend on the clock. Two entries
    // with the same manager, operation and subresource would overwrite each other here, so a test
    // that must count entries looks at managedFields itself.
    Json out = Json::object();
    // The default makes an object without managedFields give an empty result instead of an
    // exception.
    for (const auto& e : object["metadata"].value("managedFields", Json::array())) {
      std::string who = e["manager"].get<std::string>() + "/" + e["operation"].get<std::string>();
      if (e.contains("subresource")) who += "/" + e["subresource"].get<std::string>();
      out[who] = e["fieldsV1"];
    }
    return out;
  }

  void createCRD() {
    // The schema has one list of each kind: ports is keyed by name and protocol, with protocol
    // defaulting to TCP, tags is a set, and args declares no list type and so is treated as
    // atomic. The map extra holds objects, and the status subresource is enabled for the apply
    // through /status.
    auto r = cli_->Post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", R"({
      "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
      "metadata": {"name": "widgets.example.com"},
      "spec": {"group": "example.com", "scope": "Namespaced",
               "names": {"kind": "Widget", "plural": "widgets", "singular": "widget"},
               "versions": [{"name": "v1", "served": true, "storage": true, "subresources": {"status": {}},
                 "schema": {"openAPIV3Schema": {"type": "object", "properties": {
                   "spec": {"type": "object", "properties": {
                     "ports": {"type": "array", "x-kubernetes-list-type": "map",
                               "x-kubernetes-list-map-keys": ["name", "protocol"],
                               "items": {"type": "object", "properties": {"name": {"type": "string"},
                                 "protocol": {"type": "string", "default": "TCP"}, "port": {"type": "integer"}}}},
                     "tags": {"type": "array", "x-kubernetes-list-type": "set", "items": {"type": "string"}},
                     "args": {"type": "array", "items": {"type": "string"}},
                     "extra": {"type": "object", "additionalProperties": {"type": "object",
                               "properties": {"a": {"type": "string"}}}}}},
                   "status": {"type": "object", "properties": {"phase": {"type": "string"}}}}}}}]}})",
                        "application/json");
    // A fatal assertion leaves just this helper, not the test that called it.
    ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    // The controllers write the CRD's names and conditions after the create has been answered, so
    // the tests wait for them before using widgets or reading those fields.
    server_->GetControllers().WaitIdle();
  }

  static constexpr const char* kDeployment = "/apis/apps/v1/namespaces/default/deployments/d";

  // A Deployment of one container holding `container` (a YAML flow map), or of `containers`.
  httplib::Result applyDeployment(const std::string& manager, const std::string& containers) {
    // Only the containers vary. Managers that call this in turn apply the same selector and
    // labels, and equal values are shared rather than in conflict, so a test sees just what its
    // containers cause.
    return apply(kDeployment, manager,
                 "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec:\n  selector: {matchLabels: {app: "
                 "d}}\n  template:\n    metadata: {labels: {app: d}}\n    spec:\n      containers: " +
                     containers + "\n");
  }

  static Json containersOf(const Json& deployment) { return deployment["spec"]["template"]["spec"]["containers"]; }
};

TEST_F(ServerSideApplyTest, ApplyOwnsWhatItAppliesAndDropsWhatItNoLongerApplies) {
  auto created = applyConfigMap("mgr-a", "{a: '1', b: '2'}");
  ASSERT_EQ(created->status, 201) << created->body;
  Json cm = Json::parse(created->body);
  ASSERT_EQ(cm["metadata"]["managedFields"].size(), 1u);
  // A reference into cm, so it must not be used once cm is reassigned for the second apply.
  const Json& entry = cm["metadata"]["managedFields"][0];
  EXPECT_EQ(entry["manager"], "mgr-a");
  EXPECT_EQ(entry["operation"], "Apply");
  EXPECT_EQ(entry["apiVersion"], "v1");
  EXPECT_EQ(entry["fieldsType"], "FieldsV1");
  EXPECT_TRUE(isSecondsTime(entry["time"].get<std::string>())) << entry["time"];
  EXPECT_FALSE(entry.contains("subresource"));
  // The applied apiVersion, kind and name are not listed as owned. Nor does f:data have a "."
  // member, which a create by POST does record for a map it brings in.
  EXPECT_EQ(entry["fieldsV1"], Json::parse(R"({"f:data": {"f:a": {}, "f:b": {}}})"));
  // GET serves them too: kubectl hides them only on its side.
  EXPECT_EQ(owners(get(std::string(kConfigMaps) + "/c")), owners(cm));

  // The second apply leaves b out. As mgr-a was its one owner, the value itself is deleted, not
  // just the claim to it.
  auto reapplied = applyConfigMap("mgr-a", "{a: '1'}");
  ASSERT_EQ(reapplied->status, 200) << reapplied->body;
  cm = Json::parse(reapplied->body);
  EXPECT_EQ(cm["data"], Json::parse(R"({"a": "1"})"));
  EXPECT_EQ(owners(cm), Json::parse(R"({"mgr-a/Apply": {"f:data": {"f:a": {}}}})"));

  // Applying nothing of data removes the map itself, not just its keys.
  ASSERT_EQ(
      apply(std::string(kConfigMaps) + "/c", "mgr-a", "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n")->status,
      200);
  EXPECT_FALSE(get(std::string(kConfigMaps) + "/c").contains("data"));
}

TEST_F(ServerSideApplyTest, ConflictsNameEveryOwnerAndFieldAsTheServerDoes) {
  ASSERT_EQ(applyConfigMap("mgr-a", "{a: '1', b: '2', c: '3'}")->status, 201);

  // A conflict needs a different value: mgr-a holds a as '1' and mgr-b wants 'x'. A single
  // conflict is written on one line, after the colon.
  auto one = applyConfigMap("mgr-b", "{a: 'x'}");
  ASSERT_EQ(one->status, 409);
  Json status = Json::parse(one->body);
  EXPECT_EQ(status["reason"], "Conflict");
  EXPECT_EQ(status["message"], R"(Apply failed with 1 conflict: conflict with "mgr-a": .data.a)");
  EXPECT_EQ(status["details"]["causes"], Json::parse(R"([{"reason": "FieldManagerConflict",
      "message": "conflict with \"mgr-a\"", "field": ".data.a"}])"));

  // An update's owner is named with the version it wrote at.
  ASSERT_EQ(cli_->Patch(std::string(kConfigMaps) + "/c?fieldManager=editor", R"({"data": {"d": "4"}})",
                        "application/merge-patch+json")
                ->status,
            200);
  // Fields are counted, not managers: d from editor plus a and b from mgr-a make 3. With several,
  // each manager gets a heading, in the plural even for editor's single field, and its fields
  // follow as list lines.
  auto several = applyConfigMap("mgr-b", "{a: 'x', b: 'y', d: 'z'}");
  ASSERT_EQ(several->status, 409);
  status = Json::parse(several->body);
  EXPECT_EQ(status["message"],
            "Apply failed with 3 conflicts: conflicts with \"editor\" using v1:\n- .data.d\n"
            "conflicts with \"mgr-a\":\n- .data.a\n- .data.b");
  ASSERT_EQ(status["details"]["causes"].size(), 3u);
  // Each cause stands for one field, so its message is in the singular although the summary says
  // "conflicts".
  EXPECT_EQ(status["details"]["causes"][0]["message"], "conflict with \"editor\" using v1");
  // Nothing of a refused apply lands.
  EXPECT_EQ(get(std::string(kConfigMaps) + "/c")["data"]["a"], "1");
}

TEST_F(ServerSideApplyTest, ForceTakesFieldsOverAndEqualValuesAreShared) {
  ASSERT_EQ(applyConfigMap("mgr-a", "{a: '1', b: '2'}")->status, 201);

  // The same value is no conflict: both own it, and it stays while either applies it.
  auto shared = applyConfigMap("mgr-b", "{b: '2'}");
  ASSERT_EQ(shared->status, 200) << shared->body;
  EXPECT_EQ(owners(Json::parse(shared->body)), Json::parse(R"({"mgr-a/Apply": {"f:data": {"f:a": {}, "f:b": {}}},
                                                             "mgr-b/Apply": {"f:data": {"f:b": {}}}})"));
  // mgr-a gives up b here, which leaves mgr-b as its one owner; the forced apply that follows
  // depends on this.
  ASSERT_EQ(applyConfigMap("mgr-a", "{a: '1'}")->status, 200);
  EXPECT_EQ(get(std::string(kConfigMaps) + "/c")["data"], Json::parse(R"({"a": "1", "b": "2"})"));

  // Two things happen in one call. Force turns what would be a 409 over a into a change of owner,
  // and b, which this apply leaves out, loses its last owner and is deleted.
  auto forced = applyConfigMap("mgr-b", "{a: 'x'}", true);
  ASSERT_EQ(forced->status, 200) << forced->body;
  Json cm = Json::parse(forced->body);
  EXPECT_EQ(cm["data"], Json::parse(R"({"a": "x"})"));  // b left with mgr-b's last apply of it
  // mgr-a owned nothing else, so its entry is gone.
  EXPECT_EQ(owners(cm), Json::parse(R"({"mgr-b/Apply": {"f:data": {"f:a": {}}}})"));
}

TEST_F(ServerSideApplyTest, UpdatesTakeFieldsWithoutConflictAndMergeByManager) {
  ASSERT_EQ(applyConfigMap("mgr-a", "{a: '1', b: '2'}")->status, 201);
  Json cm = get(std::string(kConfigMaps) + "/c");
  // The PUT sends back the whole object, but a is the one value that differs. Ownership therefore
  // moves for a alone, and b stays with mgr-a although the body contains it too.
  cm["data"]["a"] = "changed";
  auto put = cli_->Put(std::string(kConfigMaps) + "/c?fieldManager=editor", DumpJson(cm), "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(owners(Json::parse(put->body)), Json::parse(R"({"mgr-a/Apply": {"f:data": {"f:b": {}}},
                                                          "editor/Update": {"f:data": {"f:a": {}}}})"));

  // Without fieldManager the User-Agent's product names the manager; the same manager's
  // updates at one version share an entry.
  httplib::Headers agent{{"User-Agent", "my-tool/1.2.3 (linux/amd64)"}};
  // One patch touches data and the other labels, so the shared entry has to be the union of both
  // and not just the later one.
  for (const char* patch : {R"({"data": {"x": "1"}})", R"({"metadata": {"labels": {"l": "v"}}})"}) {
    ASSERT_EQ(cli_->Patch(std::string(kConfigMaps) + "/c", agent, patch, "application/merge-patch+json")->status, 200);
  }
  cm = get(std::string(kConfigMaps) + "/c");
  // The labels map has a "." because this manager's patch brought it into being. data existed
  // already, so only the new key x is recorded under it.
  EXPECT_EQ(owners(cm)["my-tool/Update"],
            Json::parse(R"({"f:data": {"f:x": {}}, "f:metadata": {"f:labels": {".": {}, "f:l": {}}}})"));
  // mgr-a, editor and my-tool. The raw list is counted because owners would hide a second my-tool
  // entry behind the same key.
  EXPECT_EQ(cm["metadata"]["managedFields"].size(), 3u);

  // Creating records the creator's fields as an update.
  auto created = cli_->Post(std::string(kConfigMaps) + "?fieldManager=creator",
                            R"({"metadata": {"name": "n"}, "data": {"k": "v"}})", "application/json");
  ASSERT_EQ(created->status, 201);
  EXPECT_EQ(owners(Json::parse(created->body)), Json::parse(R"({"creator/Update": {"f:data": {".": {}, "f:k": {}}}})"));
}

TEST_F(ServerSideApplyTest, UpdateEntriesAreCappedByFoldingTheOldestTogether) {
  ASSERT_EQ(applyConfigMap("applier", "{a: '1'}")->status, 201);
  // Twelve writers are two more than the ten update entries that may remain. Each adds a key of
  // its own, so none takes a field from another and no entry disappears for that reason.
  for (int i = 0; i < 12; ++i) {
    // Literal braces are doubled for fmt; for i = 3 the patch is {"data": {"k3": "v"}}.
    const std::string patch = fmt::format(R"({{"data": {{"k{}": "v"}}}})", i);
    ASSERT_EQ(
        cli_->Patch(fmt::format("{}/c?fieldManager=writer-{}", kConfigMaps, i), patch, "application/merge-patch+json")
            ->status,
        200);
  }
  Json cm = get(std::string(kConfigMaps) + "/c");
  Json who = owners(cm);
  // The applier is never folded; ten updaters remain, one of them the fold of the oldest.
  EXPECT_EQ(who.size(), 11u) << who.dump();
  EXPECT_TRUE(who.contains("applier/Apply"));
  // The fold counts as one of the ten, so nine writers keep their own entry and the other three
  // share this one.
  ASSERT_TRUE(who.contains("ancient-changes/Update")) << who.dump();
  // Folding may lose the names of managers but not the ownership of fields, so the union over the
  // entries must still hold k0 to k11, whichever entry each ended up in.
  FieldSet all;
  for (const auto& [_, fields] : who.items()) all = all.Union(FieldSet::FromFieldsV1(fields).value());
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(all.Has({"f:data", "f:k" + std::to_string(i)})) << i;
}

TEST_F(ServerSideApplyTest, CustomResourceListsAreTrackedByTheirSchemasListType) {
  createCRD();
  const std::string path = "/apis/example.com/v1/namespaces/default/widgets/w";
  // The spec is pasted in as raw text, so a caller can let further top-level lines follow it, as
  // the apply through status does below.
  auto widget = [](const std::string& spec) {
    return "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w}\nspec: " + spec + "\n";
  };
  auto a = apply(path, "mgr-a", widget(R"({ports: [{name: http, protocol: TCP, port: 80}], tags: [x],
                                          args: [--a], extra: {one: {a: v}}})"));
  ASSERT_EQ(a->status, 201) << a->body;
  // An item of a keyed list is recorded under k: with its key fields as JSON, and a member of a
  // set under v: with its value. The atomic args has nothing beneath it, because it is owned as a
  // whole.
  EXPECT_EQ(owners(Json::parse(a->body))["mgr-a/Apply"], Json::parse(R"({"f:spec": {
      "f:ports": {"k:{\"name\":\"http\",\"protocol\":\"TCP\"}": {".": {}, "f:name": {}, "f:port": {}, "f:protocol": {}}},
      "f:tags": {"v:\"x\"": {}},
      "f:args": {},
      "f:extra": {"f:one": {".": {}, "f:a": {}}}}})"));

  // Items of a map list and a set merge with another manager's; the atomic list is one field.
  auto b = apply(path, "mgr-b", widget(R"({ports: [{name: http, protocol: UDP, port: 53}], tags: [y]})"));
  ASSERT_EQ(b->status, 200) << b->body;
  Json w = Json::parse(b->body);
  // The name http occurs twice, but the protocols TCP and UDP differ, and the key is both fields
  // together.
  EXPECT_EQ(w["spec"]["ports"].size(), 2u);
  EXPECT_EQ(w["spec"]["tags"], Json::parse(R"(["x", "y"])"));
  // This apply also leaves out the ports and tags mgr-b applied before. Being refused, it does not
  // remove them, so mgr-b still has items to drop near the end of the test.
  auto args = apply(path, "mgr-b", widget("{args: [--b]}"));
  ASSERT_EQ(args->status, 409);
  EXPECT_EQ(Json::parse(args->body)["message"], R"(Apply failed with 1 conflict: conflict with "mgr-a": .spec.args)");
  // Name and protocol match mgr-a's item, so this is the same element and the conflict is over its
  // port alone, 8080 against 80.
  auto port = apply(path, "mgr-b", widget("{ports: [{name: http, protocol: TCP, port: 8080}]}"));
  ASSERT_EQ(port->status, 409);
  EXPECT_EQ(Json::parse(port->body)["details"]["causes"][0]["field"],
            R"(.spec.ports[name="http",protocol="TCP"].port)");

  // A key the item leaves out is its schema default; one without a default is refused.
  auto defaulted = apply(path, "mgr-c", widget("{ports: [{name: dns, port: 53}]}"));
  ASSERT_EQ(defaulted->status, 200) << defaulted->body;
  EXPECT_TRUE(owners(Json::parse(defaulted->body))["mgr-c/Apply"]["f:spec"]["f:ports"].contains(
      R"(k:{"name":"dns","protocol":"TCP"})"));
  // Clears the dns item first. The next apply is refused and would leave it in place, and the
  // later check expects mgr-a's port as the only one left.
  ASSERT_EQ(apply(path, "mgr-c", widget("{}"))->status, 200);
  // Both key fields are left out, but the refusal names just name, since protocol has a default to
  // fall back on.
  auto unnamed = apply(path, "mgr-c", widget("{ports: [{port: 53}]}"));
  ASSERT_EQ(unnamed->status, 500);
  EXPECT_EQ(Json::parse(unnamed->body)["message"],
            "failed to create typed patch object (example.com/v1, Kind=Widget): .spec.ports: element 0: associative "
            "list with keys has an element that omits key field \"name\" (and doesn't have default value)");

  // mgr-b dropping its items removes only them.
  ASSERT_EQ(apply(path, "mgr-b", widget("{}"))->status, 200);
  w = get(path);
  EXPECT_EQ(w["spec"]["ports"], Json::parse(R"([{"name": "http", "protocol": "TCP", "port": 80}])"));
  EXPECT_EQ(w["spec"]["tags"], Json::parse(R"(["x"])"));

  // Applied through status, only status is taken and the entry says where it was applied.
  auto status = apply(path + "/status", "st", widget("{args: [--ignored]}\nstatus: {phase: Ready}"));
  ASSERT_EQ(status->status, 200) << status->body;
  w = Json::parse(status->body);
  EXPECT_EQ(w["status"]["phase"], "Ready");
  EXPECT_EQ(w["spec"]["args"], Json::parse(R"(["--a"])"));
  EXPECT_EQ(owners(w)["st/Apply/status"], Json::parse(R"({"f:status": {"f:phase": {}}})"));
}

TEST_F(ServerSideApplyTest, BuiltinListsMergeByTheStrategyTablesKeys) {
  const std::string path = "/apis/apps/v1/namespaces/default/deployments/d";
  auto deployment = [](const std::string& containers) {
    return "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec:\n  selector: {matchLabels: {app: d}}\n"
           "  template:\n    metadata: {labels: {app: d}}\n    spec:\n      containers: " +
           containers + "\n";
  };
  ASSERT_EQ(apply(path, "mgr-a", deployment("[{name: a, image: a:1}]"))->status, 201);
  // Neither manager mentions the other's container. Because containers are matched by name, the
  // second apply adds an item instead of replacing the list.
  auto b = apply(path, "mgr-b", deployment("[{name: b, image: b:1}]"));
  ASSERT_EQ(b->status, 200) << b->body;
  Json d = Json::parse(b->body);
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"].size(), 2u);
  EXPECT_EQ(owners(d)["mgr-b/Apply"]["f:spec"]["f:template"]["f:spec"]["f:containers"],
            Json::parse(R"({"k:{\"name\":\"b\"}": {".": {}, "f:image": {}, "f:name": {}}})"));
  // A status written through its subresource is recorded as such, and is not the object's.
  d["status"] = {{"replicas", 1}};
  // The body is the full Deployment, spec included, but a write through /status records f:status
  // alone for ctl.
  auto status = cli_->Put(path + "/status?fieldManager=ctl", DumpJson(d), "application/json");
  ASSERT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(owners(Json::parse(status->body))["ctl/Update/status"], Json::parse(R"({"f:status": {"f:replicas": {}}})"));
  EXPECT_FALSE(owners(Json::parse(status->body))["mgr-a/Apply"].contains("f:status"));
}

TEST_F(ServerSideApplyTest, BuiltinListsKeyedBySeveralFieldsUseEveryKeyAndItsDefault) {
  // One port number over two protocols is two items; an item that leaves the protocol out
  // is keyed by its default.
  auto d = applyDeployment("mgr-a",
                           "[{name: a, image: a:1, ports: [{containerPort: 53}, "
                           "{containerPort: 53, protocol: UDP}]}]");
  ASSERT_EQ(d->status, 201) << d->body;
  Json fields = owners(Json::parse(
      d->body))["mgr-a/Apply"]["f:spec"]["f:template"]["f:spec"]["f:containers"]["k:{\"name\":\"a\"}"]["f:ports"];
  // The first item is keyed with TCP but has no f:protocol: the default completes the key, while
  // the manager owns just what it wrote. The second item wrote UDP itself and so owns that field.
  EXPECT_EQ(fields, Json::parse(R"({
      "k:{\"containerPort\":53,\"protocol\":\"TCP\"}": {".": {}, "f:containerPort": {}},
      "k:{\"containerPort\":53,\"protocol\":\"UDP\"}": {".": {}, "f:containerPort": {}, "f:protocol": {}}})"));
  // The stored item does show the default, so object and ownership differ on purpose here.
  EXPECT_EQ(containersOf(Json::parse(d->body))[0]["ports"],
            Json::parse(R"([{"containerPort": 53, "protocol": "TCP"}, {"containerPort": 53, "protocol": "UDP"}])"));
  // Another manager's item of the same port and another protocol is its own.
  auto b = applyDeployment("mgr-b", "[{name: a, ports: [{containerPort: 53, protocol: SCTP}]}]");
  ASSERT_EQ(b->status, 200) << b->body;
  // TCP and UDP from mgr-a plus SCTP from mgr-b, all on port 53 of the one container a.
  EXPECT_EQ(containersOf(Json::parse(b->body))[0]["ports"].size(), 3u);

  const std::string services = "/api/v1/namespaces/default/services/s";
  auto s = apply(services, "mgr-a",
                 "apiVersion: v1\nkind: Service\nmetadata: {name: s}\nspec:\n  selector: {app: d}\n  ports: "
                 "[{port: 53, name: dns}, {port: 53, protocol: UDP, name: dns-udp}]\n");
  ASSERT_EQ(s->status, 201) << s->body;
  // Services are keyed by port and protocol where containers use containerPort and protocol, with
  // the same treatment of the default.
  EXPECT_EQ(owners(Json::parse(s->body))["mgr-a/Apply"]["f:spec"]["f:ports"], Json::parse(R"({
      "k:{\"port\":53,\"protocol\":\"TCP\"}": {".": {}, "f:name": {}, "f:port": {}},
      "k:{\"port\":53,\"protocol\":\"UDP\"}": {".": {}, "f:name": {}, "f:port": {}, "f:protocol": {}}})"));
}

TEST_F(ServerSideApplyTest, NewListItemsTakeTheAppliedOrderAndOthersItemsKeepTheirPlace) {
  ASSERT_EQ(applyDeployment("mgr-a", "[{name: a, image: i}, {name: b, image: i}]")->status, 201);
  // Joins the one-letter container names in list order, so "acb" means a, then c, then b.
  auto names = [](const Json& d) {
    std::string out;
    for (const auto& c : containersOf(d)) out += c["name"].get<std::string>();
    return out;
  };
  // A new item goes before the next item the applier shares with the object, not last.
  auto b = applyDeployment("mgr-b", "[{name: c, image: i}, {name: b, image: i}]");
  ASSERT_EQ(b->status, 200) << b->body;
  // The object held a, b and mgr-b applies c, b. The item a is not named by mgr-b and keeps its
  // place, and c goes in ahead of b, which both name.
  EXPECT_EQ(names(Json::parse(b->body)), "acb");
  auto d = applyDeployment("mgr-b", "[{name: c, image: i}, {name: b, image: i}, {name: e, image: i}]");
  // No shared item follows e in the applied list, so it goes to the end.
  EXPECT_EQ(names(Json::parse(d->body)), "acbe");
  // The applier's shared items take its order; the items only another manager names stay
  // where they are, and a shared item config names later waits until config reaches it.
  auto reordered = applyDeployment("mgr-a", "[{name: b, image: i}, {name: a, image: i}]");
  ASSERT_EQ(reordered->status, 200) << reordered->body;
  // The list was a, c, b, e and mgr-a now applies b, a. Since a has to come after b, it gives up
  // the first place; c and e, which mgr-a does not name, keep their order around b, and a ends up
  // behind them.
  EXPECT_EQ(names(Json::parse(reordered->body)), "cbea");
}

TEST_F(ServerSideApplyTest, AnAppliedNullRemovesAndIsNeverStored) {
  auto created = applyConfigMap("mgr-a", "{a: '1', b: null}");
  ASSERT_EQ(created->status, 201) << created->body;
  // On a create, too, the key with a null is dropped rather than stored as null or as an empty
  // string.
  EXPECT_EQ(Json::parse(created->body)["data"], Json::parse(R"({"a": "1"})"));
  ASSERT_EQ(applyConfigMap("mgr-a", "{a: '1', c: '3'}")->status, 200);
  // Here mgr-a already owns a, so the null acts like leaving the key out: a goes and c stays.
  auto removed = applyConfigMap("mgr-a", "{a: null, c: '3'}");
  ASSERT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(get(std::string(kConfigMaps) + "/c")["data"], Json::parse(R"({"c": "3"})"));

  // Nor inside an item or a map the apply brings in.
  ASSERT_EQ(applyDeployment("mgr-a", "[{name: a, image: i}]")->status, 201);
  // Container b is new, so there is no earlier value for its nulls to remove. One null sits
  // directly in the item and the other a level deeper, which covers the nested case.
  auto item = applyDeployment("mgr-a",
                              "[{name: a, image: i}, {name: b, image: i, command: null, "
                              "resources: {limits: null}}]");
  ASSERT_EQ(item->status, 200) << item->body;
  // Index 1 is b, since the applied order is a, b.
  Json added = containersOf(get(kDeployment))[1];
  EXPECT_FALSE(added.contains("command")) << added.dump();
  // Passes both when resources is kept as an empty object and when it is absent, because looking
  // the key up on this non-const value then yields null, which contains nothing.
  EXPECT_FALSE(added["resources"].contains("limits")) << added.dump();
}

TEST_F(ServerSideApplyTest, ListItemsWithoutAKeyOrWithARepeatedOneAreRefusedAsTheServerTypesThem) {
  // The path and message differ per case, and the whole text is compared, so the exact spacing and
  // line breaks of the messages matter.
  struct Case {
    std::string path;
    std::string yaml;
    std::string message;
  };
  // This prefix, like the one for the Service, stops right before the value of the list, so each
  // case appends just the list it wants to test.
  const std::string deployment =
      "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec:\n  selector: {matchLabels: {app: d}}\n"
      "  template:\n    metadata: {labels: {app: d}}\n    spec:\n      containers: ";
  const std::string service = "apiVersion: v1\nkind: Service\nmetadata: {name: s}\nspec:\n  ports: ";
  // A duplicate is reported by its key and an item without a key by its position from 0. One error
  // follows on the same line, whereas the two of the last case are listed under "errors:". A core
  // kind is printed as /v1, with the group empty before the slash.
  const std::vector<Case> cases = {
      {kDeployment, deployment + "[{image: i}]",
       "failed to create typed patch object (apps/v1, Kind=Deployment): .spec.template.spec.containers: element 0: "
       "associative list with keys has an element that omits key field \"name\" (and doesn't have default value)"},
      {"/api/v1/namespaces/default/services/s", service + "[{protocol: UDP}]",
       "failed to create typed patch object (/v1, Kind=Service): .spec.ports: element 0: associative list with keys "
       "has an element that omits key field \"port\" (and doesn't have default value)"},
      {kDeployment, deployment + "[{name: a, image: i, env: [{name: X, value: '1'}, {name: X, value: '2'}]}]",
       "failed to create typed patch object (apps/v1, Kind=Deployment): "
       ".spec.template.spec.containers[name=\"a\"].env: duplicate entries for key [name=\"X\"]"},
      // The defaulted key counts: these two are one port.
      {"/api/v1/namespaces/default/services/s", service + "[{port: 80, name: a}, {port: 80, protocol: TCP, name: b}]",
       "failed to create typed patch object (/v1, Kind=Service): .spec.ports: duplicate entries for key "
       "[port=80,protocol=\"TCP\"]"},
      {kDeployment, deployment + "[{name: a, image: i}, {name: a, image: j}, {image: k}]",
       "failed to create typed patch object (apps/v1, Kind=Deployment): errors:\n"
       "  .spec.template.spec.containers: duplicate entries for key [name=\"a\"]\n"
       "  .spec.template.spec.containers: element 2: associative list with keys has an element that omits key field "
       "\"name\" (and doesn't have default value)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = apply(c.path, "mgr-a", c.yaml);
    ASSERT_EQ(r->status, 500) << r->body;
    Json status = Json::parse(r->body);
    EXPECT_EQ(status["message"], c.message);
    // These answers are a 500 whose Status has no reason at all, unlike the conflicts, which say
    // Conflict.
    EXPECT_FALSE(status.contains("reason"));
    // Nothing was created.
    EXPECT_EQ(cli_->Get(c.path)->status, 404);
  }
}

TEST_F(ServerSideApplyTest, ScaleWritesOwnTheDeploymentsReplicasUnderTheScaleSubresource) {
  // The replicas are applied on purpose, so that mgr-a owns the field before the scale is written.
  ASSERT_EQ(apply(kDeployment, "mgr-a",
                  "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec:\n  replicas: 2\n  selector: "
                  "{matchLabels: {app: d}}\n  template:\n    metadata: {labels: {app: d}}\n    spec:\n      "
                  "containers: [{name: a, image: i}]\n")
                ->status,
            201);
  const std::string scale = std::string(kDeployment) + "/scale";
  Json s = get(scale);
  // The value has to change, from 2 to 3, for ownership to move; a later step shows that writing
  // the same number records nothing.
  s["spec"]["replicas"] = 3;
  auto put = cli_->Put(scale + "?fieldManager=scaler", DumpJson(s), "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  Json d = get(kDeployment);
  // The entry is kept on the Deployment and uses the Deployment's own field path, with the
  // subresource as the mark of where the write came in.
  EXPECT_EQ(owners(d)["scaler/Update/scale"], Json::parse(R"({"f:spec": {"f:replicas": {}}})"));
  EXPECT_FALSE(owners(d)["mgr-a/Apply"]["f:spec"].contains("f:replicas"));
  // The version recorded is that of the Deployment, not of the Scale object sent. The lookup above
  // has already shown that an entry for scaler exists, so this loop does meet one.
  for (const auto& e : d["metadata"]["managedFields"]) {
    if (e["manager"] == "scaler") {
      EXPECT_EQ(e["apiVersion"], "apps/v1");
    }
  }
  // The applier now conflicts with the scaler over the replicas.
  auto reapplied =
      apply(kDeployment, "mgr-a", "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec: {replicas: 2}\n");
  // mgr-a asks for 2 again while the scaler's 3 stands, and it no longer owns the field. The
  // message names the subresource and the version as well as the manager.
  ASSERT_EQ(reapplied->status, 409) << reapplied->body;
  EXPECT_EQ(
      Json::parse(reapplied->body)["message"],
      R"(Apply failed with 1 conflict: conflict with "scaler" with subresource "scale" using apps/v1: .spec.replicas)");

  // A patch of the scale is recorded the same way; one that changes nothing records nothing.
  httplib::Headers agent{{"User-Agent", "autoscaler/1.0 (linux/amd64)"}};
  // The replicas are 3 already, so this succeeds without taking anything from the scaler.
  ASSERT_EQ(cli_->Patch(scale, agent, R"({"spec": {"replicas": 3}})", "application/merge-patch+json")->status, 200);
  EXPECT_FALSE(owners(get(kDeployment)).contains("autoscaler/Update/scale"));
  ASSERT_EQ(cli_->Patch(scale, agent, R"({"spec": {"replicas": 4}})", "application/merge-patch+json")->status, 200);
  d = get(kDeployment);
  EXPECT_EQ(owners(d)["autoscaler/Update/scale"], Json::parse(R"({"f:spec": {"f:replicas": {}}})"));
  // The patch to 4 took the one field the scaler owned, and an entry left without fields is
  // removed.
  EXPECT_FALSE(owners(d).contains("scaler/Update/scale"));
}

TEST_F(ServerSideApplyTest, TheServersControllersRecordTheirOwnWrites) {
  // A CRD's names and conditions are written by the apiextensions controllers inside
  // kube-apiserver, through status; its creator owns none of them.
  createCRD();
  Json crd = get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com");
  Json who = owners(crd);
  // The fields expected under each of the two conditions, which are list items keyed by their
  // type. The message and reason are owned as well, not just the status.
  const Json condition = Json::parse(
      R"({".": {}, "f:lastTransitionTime": {}, "f:message": {}, "f:reason": {}, "f:status": {}, "f:type": {}})");
  EXPECT_EQ(
      who["kube-apiserver/Update/status"],
      (Json{{"f:status",
             {{"f:acceptedNames", Json::parse(R"({"f:kind": {}, "f:listKind": {}, "f:plural": {}, "f:singular": {}})")},
              {"f:conditions",
               {{"k:{\"type\":\"Established\"}", condition}, {"k:{\"type\":\"NamesAccepted\"}", condition}}}}}}))
      << who.dump();
  // No other manager, the creator of the CRD included, may own anything under status.
  for (const auto& [manager, fields] : who.items()) {
    if (manager != "kube-apiserver/Update/status") {
      EXPECT_FALSE(fields.contains("f:status")) << manager;
    }
  }
  for (const auto& e : crd["metadata"]["managedFields"]) {
    if (e["manager"] == "kube-apiserver") {
      EXPECT_EQ(e["apiVersion"], "apiextensions.k8s.io/v1");
    }
  }

  // The garbage collector dropping a gone owner's reference takes it from its owner and
  // leaves no entry of its own, having set nothing.
  std::vector<std::string> uids;
  // The uids are collected because a reference identifies its owner by uid, and the managed fields
  // key references by uid too.
  for (const char* owner : {"owner-a", "owner-b"}) {
    auto r = cli_->Post(kConfigMaps, fmt::format(R"({{"metadata": {{"name": "{}"}}}})", owner), "application/json");
    ASSERT_EQ(r->status, 201);
    uids.push_back(Json::parse(r->body)["metadata"]["uid"]);
  }
  // The dependent refers to both owners, so deleting owner-a leaves it with a living one and it is
  // not collected itself.
  Json dependent = {{"metadata", {{"name", "dep"}, {"ownerReferences", Json::array()}}}};
  for (std::size_t i = 0; i < uids.size(); ++i) {
    dependent["metadata"]["ownerReferences"].push_back(
        {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", i == 0 ? "owner-a" : "owner-b"}, {"uid", uids[i]}});
  }
  ASSERT_EQ(
      cli_->Post(std::string(kConfigMaps) + "?fieldManager=creator", DumpJson(dependent), "application/json")->status,
      201);
  ASSERT_EQ(cli_->Delete(std::string(kConfigMaps) + "/owner-a")->status, 200);
  // The reference is dropped after the delete has been answered, so reading dep without waiting
  // could still show both.
  server_->GetControllers().WaitIdle();
  Json dep = get(std::string(kConfigMaps) + "/dep");
  ASSERT_EQ(dep["metadata"]["ownerReferences"].size(), 1u);
  who = owners(dep);
  // The remaining entry is that of creator, which set both references and keeps the one to
  // owner-b.
  EXPECT_EQ(who.size(), 1u) << who.dump();
  const Json& refs = who["creator/Update"]["f:metadata"]["f:ownerReferences"];
  // With fmt's doubled braces resolved, the key looked for is k:{"uid":"..."} holding the uid of
  // owner-a.
  EXPECT_FALSE(refs.contains(fmt::format(R"(k:{{"uid":"{}"}})", uids[0]))) << refs.dump();
  EXPECT_TRUE(refs.contains(fmt::format(R"(k:{{"uid":"{}"}})", uids[1]))) << refs.dump();
}

TEST_F(ServerSideApplyTest, ApplyNeedsAFieldManagerAndForceIsForApplyOnly) {
  // The empty name makes the helper leave out the parameter. An update would fall back on the
  // User-Agent for its manager, but an apply is refused.
  auto missing = applyConfigMap("", "{a: '1'}");
  ASSERT_EQ(missing->status, 422);
  Json status = Json::parse(missing->body);
  EXPECT_EQ(status["message"],
            R"(PatchOptions.meta.k8s.io "" is invalid: fieldManager: Required value: is required for apply patch)");
  EXPECT_EQ(status["reason"], "Invalid");

  // The ConfigMap has to exist, so that the merge patch below can be refused for nothing but its
  // force option.
  ASSERT_EQ(applyConfigMap("mgr-a", "{a: '1'}")->status, 201);
  auto forced = cli_->Patch(std::string(kConfigMaps) + "/c?force=true", R"({"data": {"a": "2"}})",
                            "application/merge-patch+json");
  ASSERT_EQ(forced->status, 422);
  EXPECT_EQ(Json::parse(forced->body)["message"],
            R"(PatchOptions.meta.k8s.io "" is invalid: force: Forbidden: may not be specified for non-apply patch)");
}

TEST_F(ServerSideApplyTest, AnEmptyManagedFieldsListClearsThemAndOmittingThemKeepsThem) {
  ASSERT_EQ(applyConfigMap("mgr-a", "{a: '1'}")->status, 201);
  Json cm = get(std::string(kConfigMaps) + "/c");
  // Without the key the PUT says nothing about managed fields: mgr-a keeps its claim on the
  // unchanged a, and b is recorded for editor as in any other update.
  cm["metadata"].erase("managedFields");
  cm["data"]["b"] = "2";
  auto kept = cli_->Put(std::string(kConfigMaps) + "/c?fieldManager=editor", DumpJson(cm), "application/json");
  ASSERT_EQ(kept->status, 200);
  EXPECT_EQ(owners(Json::parse(kept->body)), Json::parse(R"({"mgr-a/Apply": {"f:data": {"f:a": {}}},
                                                           "editor/Update": {"f:data": {"f:b": {}}}})"));

  cm = Json::parse(kept->body);
  // An empty list, in contrast, is a request to drop the record. The key then disappears instead
  // of staying as an empty list, and this write leaves no entry for editor either.
  cm["metadata"]["managedFields"] = Json::array();
  auto cleared = cli_->Put(std::string(kConfigMaps) + "/c?fieldManager=editor", DumpJson(cm), "application/json");
  ASSERT_EQ(cleared->status, 200);
  EXPECT_FALSE(Json::parse(cleared->body)["metadata"].contains("managedFields"));
  // Read back as well, so that the list is known to be gone from the stored object and not just
  // from the answer to the PUT.
  EXPECT_FALSE(get(std::string(kConfigMaps) + "/c")["metadata"].contains("managedFields"));
}

}  // namespace
}  // namespace kube::sim
