/*
 * Exercises the simulated API server's store, resource registry and controllers directly in
 * process, with JSON bodies in and status codes, messages and watch lines out. The fixture holds
 * one store with a "default" namespace already in it, and tests push writes through it, then look
 * at the returned object, the error status or the events a watch has queued. A derived fixture
 * runs the controllers against that same store, so there a test has to wait for them to go idle
 * between a delete and the checks on what it caused. Resource types come either from the built-in
 * table or from small CRDs parsed on the spot.
 */
#include "store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controllers.h"
#include "resource_type.h"

namespace kube::sim {
namespace {

// Scans the built-in types for an exact match on group and plural and returns a copy. The core
// group is spelled as an empty group, as in the fixture's fields. An unknown name throws rather
// than returning a blank type, so a misspelt plural fails while the fixture is being built and not
// as a puzzling store error later.
ResourceType typeOf(const std::string& group, const std::string& plural) {
  for (auto& t : BuiltinResourceTypes(31)) {
    if (t.group == group && t.plural == plural) return t;
  }
  throw std::runtime_error("no built-in " + plural);
}

// Builds the type from a CRD with a single version, so front() is that v1. The flag adds the
// status subresource, and this changes how the store treats the whole object: with it, status is
// split off from ordinary writes; without it, status is content like any other field.
ResourceType widgetType(bool status) {
  Json crd = Json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced",
             "names": {"plural": "widgets", "kind": "Widget"},
             "versions": [{"name": "v1", "served": true, "storage": true}]}})");
  if (status) crd["spec"]["versions"][0]["subresources"] = {{"status", Json::object()}};
  return ResourceTypesFromCRD(crd)->front();
}

class StoreTest : public ::testing::Test {
 protected:
  // Namespaced creates are refused with 404 while their namespace is absent, so "default" has to
  // exist before any test body runs. The empty namespace argument is there because a namespace
  // object is itself cluster-scoped.
  void SetUp() override { ASSERT_TRUE(store.Create(ns, "", Json{{"metadata", {{"name", "default"}}}})); }

  // Creates an object that the test expects to be accepted. A refusal is recorded as a non-fatal
  // failure with the server's status in the output, and null comes back, so a caller that wants to
  // stop cleanly asserts on the result before using it.
  ObjectPtr create(const ResourceType& rt, Json body, const std::string& namespace_ = "default") {
    auto r = store.Create(rt, namespace_, std::move(body));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().status.dump());
    return r ? r->object : nullptr;
  }

  // The argument bounds the event history kept for watches. It is large enough here that no test
  // in this fixture loses events by accident; the test of expiry uses a separate store with a
  // bound of 2.
  Store store{1000};
  ResourceType ns = typeOf("", "namespaces");
  ResourceType cm = typeOf("", "configmaps");
  ResourceType quota = typeOf("", "resourcequotas");
};

TEST_F(StoreTest, CreateSetsServerFieldsAndRefusesDuplicates) {
  // The explicit null creationTimestamp is deliberate: clients that serialise an unset time send
  // it, and the server has to replace it with a string rather than keep the null.
  auto o = create(cm, Json{{"metadata", {{"name", "a"}, {"creationTimestamp", nullptr}}}, {"data", {{"k", "v"}}}});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->obj["apiVersion"], "v1");
  EXPECT_EQ(o->obj["kind"], "ConfigMap");
  EXPECT_FALSE(o->uid.empty());
  EXPECT_TRUE(o->obj["metadata"]["creationTimestamp"].is_string());
  EXPECT_FALSE(o->obj["metadata"].contains("generation"));  // ConfigMaps carry none
  EXPECT_GT(o->rv, 0u);

  auto dup = store.Create(cm, "default", Json{{"metadata", {{"name", "a"}}}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, 409);
  EXPECT_EQ(dup.error().status["reason"], "AlreadyExists");
  EXPECT_EQ(dup.error().status["message"], "configmaps \"a\" already exists");
  EXPECT_EQ(dup.error().status["details"], (Json{{"name", "a"}, {"kind", "configmaps"}}));

  auto missingNs = store.Create(cm, "nope", Json{{"metadata", {{"name", "a"}}}});
  ASSERT_FALSE(missingNs);
  EXPECT_EQ(missingNs.error().code, 404);
  EXPECT_EQ(missingNs.error().status["message"], "namespaces \"nope\" not found");

  // The namespace in the body disagrees with the one in the request. That is a bad request (400),
  // not a create in either namespace.
  auto mismatch = store.Create(cm, "default", Json{{"metadata", {{"name", "b"}, {"namespace", "other"}}}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, 400);

  auto generated = create(cm, Json{{"metadata", {{"generateName", "gen-"}}}});
  ASSERT_TRUE(generated);
  EXPECT_EQ(generated->name.rfind("gen-", 0), 0u);
  // The four characters of "gen-" plus a suffix of five make nine.
  EXPECT_EQ(generated->name.size(), 9u);
}

TEST_F(StoreTest, ResourceVersionIsOneCounterAndUpdatesCheckIt) {
  auto a = create(cm, Json{{"metadata", {{"name", "a"}}}});
  auto b = create(cm, Json{{"metadata", {{"name", "b"}}}});
  // Versions are shared by all objects in the store, not counted per object. If a gets version n,
  // b gets n+1, and the update of a below gets n+2 rather than a's old version plus one.
  EXPECT_EQ(b->rv, a->rv + 1);

  // Both copies carry a's first version. The update with fresh moves the stored object on, which
  // is what makes the second copy out of date; swapping the two updates would make the other one
  // fail.
  Json stale = a->obj;
  Json fresh = a->obj;
  fresh["data"] = {{"x", "1"}};
  auto updated = store.Update(cm, "default", "a", fresh);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->object->rv, b->rv + 1);

  stale["data"] = {{"x", "2"}};
  auto conflict = store.Update(cm, "default", "a", stale);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, 409);
  EXPECT_EQ(conflict.error().status["reason"], "Conflict");
  EXPECT_EQ(conflict.error().status["message"],
            "Operation cannot be fulfilled on configmaps \"a\": the object has been modified; please apply your "
            "changes to the latest version and try again");

  // Built-ins accept an update without resourceVersion.
  Json unconditional = {{"metadata", {{"name", "a"}}}, {"data", {{"x", "3"}}}};
  ASSERT_TRUE(store.Update(cm, "default", "a", unconditional));

  // With no uid in the body, a missing object is plainly not found. The uid test below shows the
  // same situation with a uid, which is reported as a conflict instead.
  auto missing = store.Update(cm, "default", "zzz", Json{{"metadata", {{"name", "zzz"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status["message"], "configmaps \"zzz\" not found");
}

// A write computed for an object that was deleted carries the old uid; the object re-created
// under the same name has another, so the write must not land on it.
TEST_F(StoreTest, AnUpdatesUIDIsAPreconditionOnTheObjectAndItsStatus) {
  auto rt = widgetType(true);
  auto deleted = create(rt, Json{{"metadata", {{"name", "w"}}}, {"spec", {{"size", 1}}}});
  ASSERT_TRUE(store.Delete(rt, "default", "w", {}));
  auto recreated = create(rt, Json{{"metadata", {{"name", "w"}}}, {"spec", {{"size", 1}}}});
  // The expected text is built once because the main resource and the status subresource must
  // refuse with the same words. The uid from the request comes first and the uid of the stored
  // object second.
  const std::string refused = fmt::format(
      "Operation cannot be fulfilled on widgets.example.com \"w\": StorageError: invalid object, Code: 4, Key: "
      "/registry/example.com/widgets/default/w, ResourceVersion: 0, AdditionalErrorMsg: Precondition failed: UID in "
      "precondition: {}, UID in object meta: {}",
      deleted->uid, recreated->uid);

  struct Case {
    const char* name;
    Subresource sub;
    std::optional<std::string> uid;
    bool lands;
  };
  // The cases run in order on one object, so each starts from what the earlier ones stored. The
  // two refused writes come first and leave size at 1; the later ones then take spec.size to 3 and
  // status.seen to 4.
  for (const auto& c : {Case{"update with the deleted object's uid", Subresource::Main, deleted->uid, false},
                        Case{"status update with the deleted object's uid", Subresource::Status, deleted->uid, false},
                        Case{"update with the object's uid", Subresource::Main, recreated->uid, true},
                        Case{"status update with the object's uid", Subresource::Status, recreated->uid, true},
                        Case{"update without a uid", Subresource::Main, std::nullopt, true},
                        Case{"status update with an empty uid", Subresource::Status, "", true}}) {
    SCOPED_TRACE(c.name);
    // Reading the object afresh for each case gives the body the current resourceVersion. The uid
    // is then the only thing that can cause a refusal.
    auto before = *store.Get(rt, "default", "w");
    Json body = before->obj;
    // Both spec and status change, so that whichever half the subresource accepts differs from the
    // stored one. Otherwise a write that lands could be a no-op and keep its version, and the
    // check that the version grew would fail. For example, the accepted status update starts at
    // size 2 and sends size 3 and seen 3; only seen is stored.
    body["spec"]["size"] = body["spec"]["size"].get<int>() + 1;
    body["status"]["seen"] = body["spec"]["size"];
    if (c.uid) {
      body["metadata"]["uid"] = *c.uid;
    } else {
      body["metadata"].erase("uid");
    }
    auto r = store.Update(rt, "default", "w", body, c.sub);
    auto after = *store.Get(rt, "default", "w");
    if (c.lands) {
      ASSERT_TRUE(r) << r.error().status.dump();
      EXPECT_GT(after->rv, before->rv);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 409);
    EXPECT_EQ(r.error().status["reason"], "Conflict");
    EXPECT_EQ(r.error().status["message"], refused);
    EXPECT_EQ(r.error().status["details"], (Json{{"name", "w"}, {"group", "example.com"}, {"kind", "widgets"}}));
    EXPECT_EQ(after, before) << "nothing stored";
  }

  // The deleted object's own body, stale in resourceVersion too: the uid is checked first.
  auto stale = store.Update(rt, "default", "w", deleted->obj);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status["message"], refused);

  // Gone altogether: the storage layer compares with an empty object, and conflicts.
  auto gone = store.Update(cm, "default", "none", Json{{"metadata", {{"name", "none"}, {"uid", "u-1"}}}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, 409);
  EXPECT_EQ(gone.error().status["message"],
            "Operation cannot be fulfilled on configmaps \"none\": StorageError: invalid object, Code: 4, Key: "
            "/registry/configmaps/default/none, ResourceVersion: 0, AdditionalErrorMsg: Precondition failed: UID in "
            "precondition: u-1, UID in object meta: ");
}

TEST_F(StoreTest, NoOpUpdateKeepsVersionAndEmitsNothing) {
  auto a = create(cm, Json{{"metadata", {{"name", "a"}}}, {"data", {{"k", "v"}}}});
  // Watching from a's own version leaves out its creation, so any line that turns up must come
  // from the update that follows. Take gets a zero duration, which means events have to be queued
  // by the time the write returns.
  auto w = store.Watch(cm, WatchQuery{{}, std::to_string(a->rv), std::nullopt, false});
  ASSERT_TRUE(w);
  auto same = store.Update(cm, "default", "a", a->obj);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->object->rv, a->rv);
  EXPECT_TRUE((*w)->Take(std::chrono::milliseconds(0)).empty());
}

// Follows one object through five writes with a status subresource, each built on the object the
// previous one returned so that its resourceVersion is current. Generation goes 1, 1, 1, 1, 2:
// labels, status sent to the main resource and writes to /status leave it alone, and only the
// change of spec.size raises it.
TEST_F(StoreTest, GenerationBumpsOnlyOnSpecChangesOfCustomResources) {
  auto rt = widgetType(true);
  auto w = create(rt, Json{{"metadata", {{"name", "w"}}}, {"spec", {{"size", 1}}}, {"status", {{"ok", true}}}});
  EXPECT_EQ(w->obj["metadata"]["generation"], 1);
  EXPECT_FALSE(w->obj.contains("status"));  // dropped on create with a status subresource

  Json labelOnly = w->obj;
  labelOnly["metadata"]["labels"] = {{"a", "b"}};
  auto r1 = store.Update(rt, "default", "w", labelOnly);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->object->obj["metadata"]["generation"], 1);

  Json statusViaMain = r1->object->obj;
  statusViaMain["status"] = {{"ok", false}};
  auto r2 = store.Update(rt, "default", "w", statusViaMain);
  ASSERT_TRUE(r2);
  // With the status removed, the update equals what is stored, so it falls under the no-op rule
  // and even the resourceVersion stays.
  EXPECT_EQ(r2->object->rv, r1->object->rv);  // status ignored: nothing changed
  EXPECT_FALSE(r2->object->obj.contains("status"));

  Json statusUpdate = r2->object->obj;
  statusUpdate["status"] = {{"ok", false}};
  statusUpdate["spec"] = {{"size", 99}};              // ignored by /status
  statusUpdate["metadata"]["labels"] = {{"c", "d"}};  // ignored by /status
  // The same kind of body goes to the other subresource, and the roles are reversed: status is
  // taken while the spec and labels in it are discarded. Size therefore stays 1 and the label
  // stays a=b.
  auto r3 = store.Update(rt, "default", "w", statusUpdate, Subresource::Status);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->object->obj["status"], (Json{{"ok", false}}));
  EXPECT_EQ(r3->object->obj["spec"]["size"], 1);
  EXPECT_EQ(r3->object->labels, (LabelSet{{"a", "b"}}));
  EXPECT_EQ(r3->object->obj["metadata"]["generation"], 1);

  Json specChange = r3->object->obj;
  specChange["spec"]["size"] = 2;
  specChange["metadata"]["generation"] = 42;  // client-sent generation is ignored
  auto r4 = store.Update(rt, "default", "w", specChange);
  ASSERT_TRUE(r4);
  // One more than the stored 1, not 42 or 43: the server counts from its own value.
  EXPECT_EQ(r4->object->obj["metadata"]["generation"], 2);
  EXPECT_EQ(r4->object->obj["status"], (Json{{"ok", false}}));

  // Without the subresource, status is ordinary content and bumps generation.
  auto plain = widgetType(false);
  // A second store keeps this variant apart from the widgets above, which have the same group and
  // plural but other status rules. It starts without namespaces, so "default" has to be created
  // here again.
  Store other;
  ASSERT_TRUE(other.Create(ns, "", Json{{"metadata", {{"name", "default"}}}}));
  auto p = other.Create(plain, "default", Json{{"metadata", {{"name", "p"}}}, {"status", {{"ok", true}}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->object->obj["status"]["ok"], true);
  Json ps = p->object->obj;
  ps["status"]["ok"] = false;
  EXPECT_EQ(other.Update(plain, "default", "p", ps)->object->obj["metadata"]["generation"], 2);
}

// The ConfigMap update without a version was accepted in an earlier test; a custom resource has no
// such unconditional update. It is rejected as invalid (422) rather than as a conflict, since
// there is no version to compare.
TEST_F(StoreTest, CustomResourceUpdateNeedsResourceVersion) {
  auto rt = widgetType(true);
  create(rt, Json{{"metadata", {{"name", "w"}}}});
  auto r = store.Update(rt, "default", "w", Json{{"metadata", {{"name", "w"}}}, {"spec", {{"x", 1}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 422);
  EXPECT_EQ(r.error().status["message"],
            "widgets.example.com \"w\" is invalid: metadata.resourceVersion: Invalid value: 0x0: must be specified "
            "for an update");
}

TEST_F(StoreTest, CustomResourcesGetSchemaDefaults) {
  Json crd = Json::parse(R"({
    "metadata": {"name": "gadgets.example.com"},
    "spec": {"group": "example.com", "scope": "Namespaced", "names": {"plural": "gadgets", "kind": "Gadget"},
             "versions": [{"name": "v1", "served": true, "storage": true, "schema": {"openAPIV3Schema": {
               "type": "object", "properties": {"spec": {"type": "object", "properties": {
                 "mode": {"type": "string", "default": "deny"},
                 "note": {"type": "string"},
                 "owner": {"type": "string", "nullable": true},
                 "tags": {"type": "object", "additionalProperties": {"type": "string"}},
                 "ports": {"type": "array", "items": {"type": "object", "properties": {
                   "protocol": {"type": "string", "default": "TCP"}}}}}}}}}}]}})");
  auto rt = ResourceTypesFromCRD(crd)->front();
  // The first port has no protocol and gets TCP, while the second keeps the UDP it was sent.
  // Defaults fill gaps inside array items and do not override values.
  auto g = create(rt, Json::parse(R"({"metadata":{"name":"g"},"spec":{"ports":[{"port":1},{"protocol":"UDP"}]}})"));
  EXPECT_EQ(g->obj["spec"]["mode"], "deny");
  EXPECT_EQ(g->obj["spec"]["ports"][0]["protocol"], "TCP");
  EXPECT_EQ(g->obj["spec"]["ports"][1]["protocol"], "UDP");
  // A null where the schema allows none takes the default, or goes; a nullable one stays.
  auto nulls = create(rt, Json::parse(R"({"metadata":{"name":"nulls"},
      "spec":{"mode":null,"note":null,"owner":null,"tags":{"a":null,"b":"x"}}})"));
  ASSERT_TRUE(nulls);
  // Field by field: mode had a default and becomes "deny", note has none and disappears, owner is
  // nullable and stays null. In tags the rule reaches the map's values through
  // additionalProperties, so a is dropped and b remains.
  EXPECT_EQ(nulls->obj["spec"], Json::parse(R"({"mode":"deny","owner":null,"tags":{"b":"x"}})"));
  // No spec, nothing to default into.
  auto bare = create(rt, Json::parse(R"({"metadata":{"name":"bare"}})"));
  EXPECT_FALSE(bare->obj.contains("spec"));
}

TEST_F(StoreTest, QuotaQuantitiesAreStoredCanonical) {
  auto q = create(quota, Json::parse(R"({"metadata":{"name":"q"},
      "spec":{"hard":{"memory":"1024Mi","cpu":"1000m","pods":10,"requests.cpu":"0.5"}}})"));
  ASSERT_TRUE(q);
  // Equal amounts end up with one spelling: 1024Mi becomes 1Gi, 1000m becomes 1, and 0.5 becomes
  // 500m because a fraction is written in milli-units. The number 10 turns into the string "10".
  EXPECT_EQ(q->obj["spec"]["hard"], Json::parse(R"({"memory":"1Gi","cpu":"1","pods":"10","requests.cpu":"500m"})"));
  auto bad = store.Create(quota, "default", Json::parse(R"({"metadata":{"name":"b"},"spec":{"hard":{"cpu":"lots"}}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 400);
}

// Deletion of an object with finalizers happens in two steps. Delete only stamps a
// deletionTimestamp and reports removed as false; the later update that takes away the last
// finalizer is what removes the object, without a second Delete.
TEST_F(StoreTest, FinalizersHoldDeletionUntilRemoved) {
  auto o = create(cm, Json{{"metadata", {{"name", "f"}, {"finalizers", {"example.com/hold"}}}}});
  auto w = store.Watch(cm, WatchQuery{{}, std::to_string(o->rv), std::nullopt, false});
  auto del = store.Delete(cm, "default", "f", {});
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->removed);
  EXPECT_TRUE(del->object->obj["metadata"]["deletionTimestamp"].is_string());
  EXPECT_EQ(del->object->obj["metadata"]["deletionGracePeriodSeconds"], 0);

  Json addFinalizer = del->object->obj;
  // Once deletion has begun, finalizers may be taken off but not added, hence the 422.
  addFinalizer["metadata"]["finalizers"].push_back("another");
  auto refused = store.Update(cm, "default", "f", addFinalizer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 422);

  auto dup = store.Create(cm, "default", Json{{"metadata", {{"name", "f"}}}});
  ASSERT_FALSE(dup);
  // A terminating object still occupies its name. The create is refused as a duplicate, with a
  // prefix telling the client that the name is on its way to being free.
  EXPECT_EQ(dup.error().status["message"], "object is being deleted: configmaps \"f\" already exists");

  Json release = del->object->obj;
  release["metadata"].erase("finalizers");
  ASSERT_TRUE(store.Update(cm, "default", "f", release));
  EXPECT_FALSE(store.Get(cm, "default", "f"));
  auto lines = (*w)->Take(std::chrono::milliseconds(0));
  // One event for the deletion mark and one for the removal. The refused update and the refused
  // create in between leave no trace in the watch.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("{\"type\":\"MODIFIED\"", 0), 0u);
  EXPECT_EQ(lines[1].rfind("{\"type\":\"DELETED\"", 0), 0u);
}

// Five objects with a limit of 2 arrive as pages of two, two and one. An empty continue token
// marks the last page.
TEST_F(StoreTest, ListPaginatesWithContinueAndSelectors) {
  for (int i = 0; i < 5; ++i) {
    create(cm,
           Json{{"metadata", {{"name", "cm" + std::to_string(i)}, {"labels", {{"even", i % 2 == 0 ? "y" : "n"}}}}}});
  }
  ListQuery q;
  q.selectors.ns = "default";
  q.limit = 2;
  std::vector<std::string> names;
  std::optional<std::int64_t> firstRemaining;
  while (true) {
    auto page = store.List(cm, q);
    ASSERT_TRUE(page);
    // Kept from the first page only: two of five are returned there, so 3 remain. Later pages must
    // not overwrite it.
    if (!firstRemaining) firstRemaining = page->remaining;
    for (const auto& o : page->items) names.push_back(o->name);
    if (page->continueToken.empty()) break;
    q.continueToken = page->continueToken;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cm0", "cm1", "cm2", "cm3", "cm4"}));
  EXPECT_EQ(firstRemaining, 3);

  ListQuery sel;
  // The two selectors combine as AND. The label picks cm0, cm2 and cm4, then the field selector
  // drops cm0.
  sel.selectors.labels = *Selector::Parse("even=y");
  sel.selectors.fields = *FieldSelector::Parse("metadata.name!=cm0");
  auto page = store.List(cm, sel);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0]->name, "cm2");
  EXPECT_EQ(page->items[1]->name, "cm4");

  ListQuery future;
  // A version the store has not reached yet cannot be served, and the list is refused with 504
  // instead of being answered from older data.
  future.resourceVersion = std::to_string(store.CurrentRV() + 100);
  auto tooLarge = store.List(cm, future);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().code, 504);
}

TEST_F(StoreTest, WatchReplaysHistoryAndExpiresOldVersions) {
  auto a = create(cm, Json{{"metadata", {{"name", "a"}}}});
  std::uint64_t start = a->rv;
  Json next = a->obj;
  next["data"] = {{"k", "v"}};
  ASSERT_TRUE(store.Update(cm, "default", "a", next));
  ASSERT_TRUE(store.Delete(cm, "default", "a", {}));

  // The watch opens after the changes took place, so both events can only come from the stored
  // history. The start version is exclusive: the creation at that version is not replayed.
  auto w = store.Watch(cm, WatchQuery{{}, std::to_string(start), std::nullopt, false});
  ASSERT_TRUE(w);
  auto lines = (*w)->Take(std::chrono::milliseconds(0));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["type"], "MODIFIED");
  auto deleted = Json::parse(lines[1]);
  EXPECT_EQ(deleted["type"], "DELETED");
  EXPECT_EQ(deleted["object"]["metadata"]["resourceVersion"], std::to_string(store.CurrentRV()));

  store.ForgetHistory();
  auto old = store.Watch(cm, WatchQuery{{}, std::to_string(start), std::nullopt, false});
  // Opening the watch still succeeds when its start is too old. The failure arrives as the one
  // line of the stream, an ERROR event wrapping a 410 status, after which the stream is closed; a
  // client has to look there and not only at the result of Watch.
  ASSERT_TRUE(old);
  auto err = (*old)->Take(std::chrono::milliseconds(0));
  ASSERT_EQ(err.size(), 1u);
  auto e = Json::parse(err[0]);
  EXPECT_EQ(e["type"], "ERROR");
  EXPECT_EQ(e["object"]["code"], 410);
  EXPECT_EQ(e["object"]["reason"], "Expired");
  EXPECT_EQ(e["object"]["message"],
            "too old resource version: " + std::to_string(start) + " (" + std::to_string(store.CurrentRV()) + ")");
  EXPECT_TRUE((*old)->Closed());

  // A bounded history forgets on its own.
  Store small(2);
  ASSERT_TRUE(small.Create(ns, "", Json{{"metadata", {{"name", "default"}}}}));
  std::uint64_t first = small.CurrentRV();
  // Three creates follow the starting version but at most two events are kept. The earliest is
  // gone, and replaying the rest would silently skip it, so the watch gets an error.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(small.Create(cm, "default", Json{{"metadata", {{"name", std::to_string(i)}}}}));
  auto expired = small.Watch(cm, WatchQuery{{}, std::to_string(first), std::nullopt, false});
  EXPECT_EQ(Json::parse((*expired)->Take(std::chrono::milliseconds(0)).at(0))["type"], "ERROR");
}

// A filtered watch reports changes as seen through its selector. The label goes x, y, z while the
// selector wants y, so two plain updates show up as ADDED and then DELETED, although the object
// itself exists throughout.
TEST_F(StoreTest, SelectorWatchSeesObjectsEnterAndLeave) {
  auto a = create(cm, Json{{"metadata", {{"name", "a"}, {"labels", {{"app", "x"}}}}}});
  WatchQuery q;
  q.selectors.labels = *Selector::Parse("app=y");
  q.resourceVersion = std::to_string(a->rv);
  auto w = store.Watch(cm, q);
  Json in = a->obj;
  in["metadata"]["labels"]["app"] = "y";
  auto r = store.Update(cm, "default", "a", in);
  Json out = r->object->obj;
  out["metadata"]["labels"]["app"] = "z";
  ASSERT_TRUE(store.Update(cm, "default", "a", out));
  auto lines = (*w)->Take(std::chrono::milliseconds(0));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Json::parse(lines[0])["type"], "ADDED");
  auto gone = Json::parse(lines[1]);
  EXPECT_EQ(gone["type"], "DELETED");
  EXPECT_EQ(gone["object"]["metadata"]["labels"]["app"], "y");  // the last matching content
  // The event mixes two moments: content from before the object left the selection, but the
  // version of the write that made it leave. A client resuming from that version does not see the
  // same event again.
  EXPECT_EQ(gone["object"]["metadata"]["resourceVersion"], std::to_string(store.CurrentRV()));
}

// With initial events requested, the current objects come first as ADDED lines. The annotated
// bookmark then tells the client that the snapshot is complete and at which version, so it can go
// on from there without a separate list.
TEST_F(StoreTest, InitialEventsEndWithAnnotatedBookmark) {
  create(cm, Json{{"metadata", {{"name", "a"}}}});
  create(cm, Json{{"metadata", {{"name", "b"}}}});
  WatchQuery q;
  q.sendInitialEvents = true;
  q.allowBookmarks = true;
  auto w = store.Watch(cm, q);
  auto lines = (*w)->Take(std::chrono::milliseconds(0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Json::parse(lines[0])["type"], "ADDED");
  EXPECT_EQ(Json::parse(lines[1])["type"], "ADDED");
  auto bookmark = Json::parse(lines[2]);
  EXPECT_EQ(bookmark["type"], "BOOKMARK");
  EXPECT_EQ(bookmark["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
  EXPECT_EQ(bookmark["object"]["metadata"]["resourceVersion"], std::to_string(store.CurrentRV()));
}

// Adds running controllers to the store fixture. The registry is filled before they start, and
// they are stopped in TearDown, while the store and registry still exist.
class ControllersTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (auto& t : BuiltinResourceTypes(31)) registry.Add(t);
    controllers.Start();
  }
  void TearDown() override { controllers.Stop(); }

  // Only builds the body of a dependent; the test creates it. The reference names its owner by uid
  // as well as by name, and its kind is fixed, so the owner must be a ConfigMap.
  Json owned(const std::string& name, const ObjectPtr& owner, bool block = false) {
    Json ref = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", owner->name}, {"uid", owner->uid}};
    if (block) ref["blockOwnerDeletion"] = true;
    return Json{{"metadata", {{"name", name}, {"ownerReferences", Json::array({ref})}}}};
  }

  ResourceRegistry registry;
  // Has to stay declared after the registry: members are built in declaration order and destroyed
  // in reverse, so the store and registry it is given exist before it and outlive it.
  Controllers controllers{store, registry, false};
};

TEST_F(ControllersTest, BackgroundDeletionRemovesDependents) {
  auto owner = create(cm, Json{{"metadata", {{"name", "owner"}}}});
  create(cm, owned("child", owner));
  auto other = create(cm, Json{{"metadata", {{"name", "other"}}}});
  Json twoOwners = owned("shared", owner);
  twoOwners["metadata"]["ownerReferences"].push_back(
      Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"name", "other"}, {"uid", other->uid}});
  create(cm, twoOwners);

  ASSERT_TRUE(store.Delete(cm, "default", "owner", {}));
  // Delete returns once the owner is gone; its dependents are cleaned up by the controllers
  // afterwards. Without this wait the checks below would race with them.
  controllers.WaitIdle();
  EXPECT_FALSE(store.Get(cm, "default", "child"));
  auto shared = store.Get(cm, "default", "shared");
  ASSERT_TRUE(shared);  // another owner is alive: only the reference goes
  EXPECT_EQ((*shared)->obj["metadata"]["ownerReferences"].size(), 1u);
}

TEST_F(ControllersTest, OrphanAndForegroundPropagation) {
  auto owner = create(cm, Json{{"metadata", {{"name", "o1"}}}});
  create(cm, owned("kept", owner));
  ASSERT_TRUE(store.Delete(
      cm, "default", "o1",
      DeleteOptions{.propagationPolicy = "Orphan", .preconditionUID = {}, .preconditionRV = {}, .dryRun = false}));
  controllers.WaitIdle();
  EXPECT_FALSE(store.Get(cm, "default", "o1"));
  auto kept = store.Get(cm, "default", "kept");
  ASSERT_TRUE(kept);
  // The only reference was removed, and the key goes with it instead of staying as an empty array.
  // Compare the shared dependent above, which keeps the array with one entry.
  EXPECT_FALSE((*kept)->obj["metadata"].contains("ownerReferences"));

  auto fg = create(cm, Json{{"metadata", {{"name", "o2"}}}});
  Json blocking = owned("blocker", fg, true);
  // The finalizer stops the dependent from vanishing at once, which holds the foreground deletion
  // in its intermediate state long enough to be examined.
  blocking["metadata"]["finalizers"] = {"example.com/hold"};
  create(cm, blocking);
  auto del = store.Delete(
      cm, "default", "o2",
      DeleteOptions{.propagationPolicy = "Foreground", .preconditionUID = {}, .preconditionRV = {}, .dryRun = false});
  ASSERT_TRUE(del);
  EXPECT_FALSE(del->removed);
  controllers.WaitIdle();
  // The blocking dependent is held by its own finalizer, so the owner waits.
  auto waiting = store.Get(cm, "default", "o2");
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)->obj["metadata"]["finalizers"], Json::array({"foregroundDeletion"}));
  auto blocker = store.Get(cm, "default", "blocker");
  ASSERT_TRUE(blocker);
  // Built from a fresh read, because the controllers have marked the object for deletion since it
  // was created and so changed its version. Removing the finalizer sets off a chain: the blocker
  // goes, then the controllers release the owner, and it goes too.
  Json release = (*blocker)->obj;
  release["metadata"].erase("finalizers");
  ASSERT_TRUE(store.Update(cm, "default", "blocker", release));
  controllers.WaitIdle();
  EXPECT_FALSE(store.Get(cm, "default", "blocker"));
  EXPECT_FALSE(store.Get(cm, "default", "o2"));
}

TEST_F(ControllersTest, NamespaceDeletionTerminatesAndEmptiesIt) {
  ASSERT_TRUE(store.Create(ns, "", Json{{"metadata", {{"name", "team"}}}}));
  create(cm, Json{{"metadata", {{"name", "a"}, {"finalizers", {"example.com/hold"}}}}}, "team");
  auto del = store.Delete(ns, "", "team", {});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->object->obj["status"]["phase"], "Terminating");
  controllers.WaitIdle();
  auto refused = store.Create(cm, "team", Json{{"metadata", {{"name", "b"}}}});
  ASSERT_FALSE(refused);
  // A namespace that is terminating answers 403, unlike one that does not exist, which gives 404.
  // Refusing new content is what lets the namespace become empty at all.
  EXPECT_EQ(refused.error().code, 403);
  EXPECT_EQ(refused.error().status["message"],
            "configmaps \"b\" is forbidden: unable to create new content in namespace team because it is being "
            "terminated");
  ASSERT_TRUE(store.Get(ns, "", "team"));  // held by the finalizer of its content
  // Read after the wait, when the controllers have already asked for the deletion of this object.
  // Dropping its finalizer therefore removes it, and the emptied namespace can follow.
  auto held = store.Get(cm, "team", "a");
  Json release = (*held)->obj;
  release["metadata"].erase("finalizers");
  ASSERT_TRUE(store.Update(cm, "team", "a", release));
  controllers.WaitIdle();
  EXPECT_FALSE(store.Get(ns, "", "team"));
}

// A CRD that changes is served throughout: readers never see its resource missing.
TEST(ResourceRegistryTest, ReplacingACRDsTypesLeavesNoGap) {
  ResourceRegistry registry;
  // The type is present before the writer starts, so a reader that finds nothing can only have hit
  // a gap during a replacement.
  registry.Add(widgetType(false));
  std::atomic<bool> done = false;
  // Declared after the registry and the flag it uses, so its destructor joins the thread before
  // either of them is destroyed. The alternating flag makes each replacement differ from the one
  // before.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      ResourceType next = widgetType(i % 2 == 0);
      registry.ReplaceStorageKey(next.StorageKey(), {next});
    }
    done = true;
  });
  // Counts lookups that came back null while the writer was replacing the type. A replacement done
  // as a remove followed by an add would let some through.
  int misses = 0;
  while (!done) misses += registry.Find("example.com", "v1", "widgets") == nullptr;
  EXPECT_EQ(misses, 0);
  ASSERT_NE(registry.Find("example.com", "v1", "widgets"), nullptr);
  // The storage key is group and plural without a version, so removal takes away the resource as a
  // whole, whereas Find asks for one version of it.
  registry.RemoveStorageKey("example.com/widgets");
  EXPECT_EQ(registry.Find("example.com", "v1", "widgets"), nullptr);
}

}  // namespace
}  // namespace kube::sim
