// Fields an object's kind does not know are dropped on every write and, as the client asks
// with fieldValidation, reported (Warn), refused (Strict) or passed over (Ignore), with the
// real server's texts; a field a real server accepts is never refused.
#include "field_validation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api_server.h"
#include "in_process_sim.h"

namespace kube::sim {
namespace {

// Test bodies are fixed text, so the result is unwrapped with value() on the spot and no parse
// error is handed on to the caller.
Json parse(const std::string& text) { return ParseJson(text).value(); }

// Searches the server's own table of types by kind alone, so the tests run against the real field
// descriptions and not a copy of them. The match is returned by value and does not depend on the
// temporary list.
ResourceType builtinKind(const std::string& kind) {
  for (auto& t : BuiltinResourceTypes(30)) {
    if (t.kind == kind) return t;
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // and an empty type is handed back: the test is marked failed but runs on.
  ADD_FAILURE() << "no built-in kind " << kind;
  return {};
}

// A type whose known fields come from a JSON schema. The schema declares spec.size and
// spec.ports[].port and says nothing of metadata, so what the tests expect of a Gadget's metadata
// does not come from it.
ResourceType customKind() {
  ResourceType t;
  t.group = "example.com";
  t.version = "v1";
  t.kind = "Gadget";
  t.custom = true;
  // Copies of the type share this one schema through the pointer, and const keeps one holder from
  // changing it for the others.
  t.schema = std::make_shared<const Json>(parse(R"({"type": "object", "properties": {
      "spec": {"type": "object", "properties": {"size": {"type": "integer"},
        "ports": {"type": "array", "items": {"type": "object", "properties": {"port": {"type": "integer"}}}}}}}})"));
  return t;
}

TEST(FieldValidationTest, DropsWhatTheKindDoesNotDeclareAndKeepsEverythingItDoes) {
  struct Case {
    const char* what;
    std::string kind;
    const char* before;
    // Paths in the order they must be reported; list elements are written with their index, as in
    // spec.ports[0].name.
    std::vector<std::string> dropped;
    const char* after;  // null: unchanged but for the dropped fields, checked by absence
  };
  // The order of the dropped paths is part of each expectation. In the Gadget row the body has
  // zeta first, then spec.ports[0].name, then spec.alpha, yet the list reads spec.alpha,
  // spec.ports[0].name, zeta, because pruned fields are sorted; metadata.zzz still leads, as
  // metadata is reported before the rest. The ConfigMap and Pod rows keep document order instead,
  // so a new row must follow the rule of its kind.
  const std::vector<Case> cases{
      {"every ObjectMeta field a server writes stays",
       "ConfigMap",
       R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "a", "generateName": "a-", "namespace": "n",
           "selfLink": "", "uid": "u", "resourceVersion": "1", "generation": 1, "creationTimestamp": null,
           "deletionTimestamp": "t", "deletionGracePeriodSeconds": 0, "labels": {"x": "y"},
           "annotations": {"any.thing/at": "all"}, "finalizers": ["f"],
           "ownerReferences": [{"apiVersion": "v1", "kind": "K", "name": "o", "uid": "u", "controller": true,
                                "blockOwnerDeletion": true}],
           "managedFields": [{"manager": "m", "operation": "Update", "apiVersion": "v1", "time": "t",
                              "fieldsType": "FieldsV1", "fieldsV1": {"f:data": {"f:k": {}}}, "subresource": ""}]},
           "data": {"k": "v"}, "binaryData": {"b": "AA=="}, "immutable": false})",
       {},
       nullptr},
      {"unknown fields of metadata come first, then the kind's in document order",
       "ConfigMap",
       R"({"metadata": {"name": "a", "clusterName": "c", "ownerReferences": [{"name": "o", "bogus": 1}]},
           "data": {"k": "v"}, "extra": 1})",
       {"metadata.clusterName", "metadata.ownerReferences[0].bogus", "extra"},
       R"({"metadata": {"name": "a", "ownerReferences": [{"name": "o"}]}, "data": {"k": "v"}})"},
      {"described parts of a pod are checked, the rest is open",
       "Pod",
       R"({"spec": {"containers": [{"name": "c", "image": "i", "resources": {"limits": {"cpu": "1"}}, "bogus": 1}],
           "affinity": {"anything": {"at": "all"}}, "nope": true}, "status": {"whatever": 1}})",
       {"spec.containers[0].bogus", "spec.nope"},
       R"({"spec": {"containers": [{"name": "c", "image": "i", "resources": {"limits": {"cpu": "1"}}}],
           "affinity": {"anything": {"at": "all"}}}, "status": {"whatever": 1}})"},
      {"a CRD as controller-gen writes it passes whole",
       "CustomResourceDefinition",
       R"({"metadata": {"name": "ws.example.com", "annotations": {"controller-gen.kubebuilder.io/version": "v0.14.0"}},
           "spec": {"group": "example.com", "scope": "Namespaced", "preserveUnknownFields": false,
             "names": {"kind": "W", "listKind": "WList", "plural": "ws", "singular": "w", "shortNames": ["w"],
                       "categories": ["all"]},
             "conversion": {"strategy": "None"},
             "versions": [{"name": "v1", "served": true, "storage": true, "deprecated": false,
               "additionalPrinterColumns": [{"name": "Age", "type": "date", "jsonPath": ".metadata.creationTimestamp",
                                             "priority": 0, "description": "d", "format": ""}],
               "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-anything": {"deep": 1}}},
               "subresources": {"status": {}, "scale": {"specReplicasPath": ".spec.r"}},
               "selectableFields": [{"jsonPath": ".spec.x"}]}]},
           "status": {"acceptedNames": {"kind": "W"}, "storedVersions": ["v1"], "conditions": []}})",
       {},
       nullptr},
      {"RBAC and webhook lists are described",
       "ClusterRole",
       R"({"rules": [{"verbs": ["get"], "apiGroups": [""], "resources": ["pods"], "verb": "typo"}],
           "aggregationRule": {"clusterRoleSelectors": [{"matchLabels": {"a": "b"}}]}})",
       {"rules[0].verb"},
       nullptr},
      {"a custom resource loses what its schema prunes, sorted, after unknown metadata",
       "Gadget",
       R"({"apiVersion": "example.com/v1", "kind": "Gadget", "metadata": {"name": "g", "zzz": 1},
           "zeta": 1, "spec": {"size": 1, "ports": [{"port": 1, "name": "x"}], "alpha": 2}})",
       {"metadata.zzz", "spec.alpha", "spec.ports[0].name", "zeta"},
       R"({"apiVersion": "example.com/v1", "kind": "Gadget", "metadata": {"name": "g"},
           "spec": {"size": 1, "ports": [{"port": 1}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ResourceType rt = c.kind == "Gadget" ? customKind() : builtinKind(c.kind);
    // The untouched copy is needed because DropUnknownFields edits the object it is given.
    const Json before = parse(c.before);
    Json object = before;
    EXPECT_EQ(DropUnknownFields(rt, object), c.dropped);
    if (c.after != nullptr) {
      EXPECT_EQ(object, parse(c.after)) << object.dump();
    }
    // Where nothing may be dropped, the whole object must also come out equal to what went in. An
    // empty list of paths alone would not notice a field that was removed or changed without being
    // reported.
    if (c.dropped.empty()) {
      EXPECT_EQ(object, before) << object.dump();
    }
  }
}

TEST(FieldValidationTest, StrictDecodingErrorsNameDuplicatesAsEachDecoderSeesThem) {
  struct Case {
    const char* what;
    bool custom;
    const char* body;
    const char* message;  // after "strict decoding error: "
  };
  const std::vector<Case> cases{
      {"a typed decoder reports in document order and skips the inside of unknown fields", false,
       R"({"metadata": {"name": "a", "name": "b"}, "extra": {"x": 1, "x": 2}, "extra": 3, "data": {"k": "v", "\u006b": "w"}})",
       R"(duplicate field "metadata.name", unknown field "extra", duplicate field "data.k")"},
      {"a custom resource lists duplicates, then the pruned fields sorted", true,
       R"({"spec": {"zed": 1, "size": 1, "size": 2, "extra": {"y": 1, "y": 2}}, "top": true})",
       R"(duplicate field "spec.size", duplicate field "spec.extra.y", unknown field "spec.extra", unknown field "spec.zed", unknown field "top")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ResourceType rt = c.custom ? customKind() : builtinKind("ConfigMap");
    Json body = parse(c.body);
    // The raw text goes in beside the parsed body because a parsed object has one value for each
    // key, so repeated keys can be seen only in the text.
    auto strict = ValidateDecodedFields(rt, body, c.body, FieldValidation::Strict);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().code, 400);
    // The message carries the version without the group, so ConfigMap and Gadget, both at v1,
    // differ here just by the kind, which the format string uses twice.
    EXPECT_EQ(strict.error().status["message"],
              fmt::format("{0} in version \"v1\" cannot be handled as a {0}: strict decoding error: {1}", rt.kind,
                          c.message));
    // Every call gets a freshly parsed body, because validation removes the unknown fields from
    // the one it is passed and a second run over it would find fewer errors.
    Json again = parse(c.body);
    auto warned = ValidateDecodedFields(rt, again, c.body, FieldValidation::Warn);
    ASSERT_TRUE(warned.has_value());
    // Warn returns one string for each problem; joined with commas they must equal the text Strict
    // puts in its error, which ties both modes to the same findings and order.
    EXPECT_EQ(fmt::format("{}", fmt::join(*warned, ", ")), c.message);
    Json ignored = parse(c.body);
    // Comparing the result with a plain vector holds only if it carries a value, so this also
    // checks that Ignore does not refuse the body.
    EXPECT_EQ(ValidateDecodedFields(rt, ignored, c.body, FieldValidation::Ignore), std::vector<std::string>{});
    EXPECT_EQ(ignored, again) << "every mode drops the same fields";
  }
}

// An empty value stands for a missing parameter and gives Warn. Matching is case-sensitive, so
// "strict" is refused although "Strict" is accepted. The second argument names the options kind
// that opens the error message.
TEST(FieldValidationTest, TheParameterDefaultsToWarnAndRefusesOtherValues) {
  EXPECT_EQ(ParseFieldValidation("", "CreateOptions"), FieldValidation::Warn);
  EXPECT_EQ(ParseFieldValidation("Strict", "CreateOptions"), FieldValidation::Strict);
  EXPECT_EQ(ParseFieldValidation("Ignore", "CreateOptions"), FieldValidation::Ignore);
  auto bad = ParseFieldValidation("strict", "PatchOptions");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 422);
  EXPECT_EQ(
      bad.error().status["message"],
      R"(PatchOptions.meta.k8s.io "" is invalid: fieldValidation: Unsupported value: "strict": supported values: "", "Ignore", "Strict", "Warn")");
}

// Over HTTP, as clients see it: every write verb, JSON and YAML bodies, the Warning headers.
class FieldValidationServerTest : public InProcessSimTest {
 protected:
  // A response may carry several Warning headers, one for each finding, so they are read by index.
  // The result is dereferenced unchecked: callers must first assert that an answer arrived.
  static std::vector<std::string> warnings(const httplib::Result& r) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < r->get_header_value_count("Warning"); ++i)
      out.push_back(r->get_header_value("Warning", i));
    return out;
  }
};

// The rows share one server and run in order, so they cannot be shuffled freely: the strict merge
// patch row expects "k":"w" in its message, a value stored by the warned update just before it.
TEST_F(FieldValidationServerTest, EveryWriteVerbHonoursTheMode) {
  const std::string cms = "/api/v1/namespaces/default/configmaps";
  auto created = cli_->Post(cms, R"({"metadata": {"name": "a"}, "data": {"k": "v"}, "extra": 1})", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201) << "no parameter means Warn";
  // The header holds a code, an agent and a quoted text, which is why the quotes around the field
  // name come back escaped.
  EXPECT_EQ(warnings(created), std::vector<std::string>{R"(299 - "unknown field \"extra\"")"});
  EXPECT_FALSE(Json::parse(cli_->Get(cms + "/a")->body).contains("extra"));

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
    int status;
    std::string message;  // a part of the refusal's message; empty when accepted
    std::vector<std::string> warnings;
  };
  // The two strict patch rows quote different things. A merge patch is reported with the whole
  // patched object, a strategic merge patch with the patch alone, printed as Go prints a map:
  // 1000000 becomes 1e+06 and null becomes <nil>. The JSON patch row names no mode and so gets
  // Warn: /data/k2 is applied while /extra is dropped.
  const std::vector<Case> cases{
      {"strict create of YAML",
       "POST",
       cms + "?fieldValidation=Strict",
       "application/yaml",
       "metadata: {name: b}\nspec: {x: 1}\n",
       400,
       R"(ConfigMap in version "v1" cannot be handled as a ConfigMap: strict decoding error: unknown field "spec")",
       {}},
      {"ignore creates silently",
       "POST",
       cms + "?fieldValidation=Ignore",
       "application/json",
       R"({"metadata": {"name": "c"}, "extra": 1})",
       201,
       "",
       {}},
      {"strict update",
       "PUT",
       cms + "/a?fieldValidation=Strict",
       "application/json",
       R"({"metadata": {"name": "a"}, "data": {"k": "w"}, "bogus": true})",
       400,
       R"(strict decoding error: unknown field "bogus")",
       {}},
      {"warned update",
       "PUT",
       cms + "/a?fieldValidation=Warn",
       "application/json",
       R"({"metadata": {"name": "a", "extra": "x"}, "data": {"k": "w"}})",
       200,
       "",
       {R"(299 - "unknown field \"metadata.extra\"")"}},
      {"strict merge patch names the patched object",
       "PATCH",
       cms + "/a?fieldValidation=Strict",
       "application/merge-patch+json",
       R"({"extra": 1})",
       422,
       R"( "" is invalid: patch: Invalid value: "{\"apiVersion\":\"v1\",\"data\":{\"k\":\"w\"},\"extra\":1,)",
       {}},
      {"strict strategic patch names the patch as a decoded map",
       "PATCH",
       cms + "/a?fieldValidation=Strict",
       "application/strategic-merge-patch+json",
       R"({"extra": {"n": [1, 2.5, 1000000, "s", null]}})",
       422,
       R"(patch: Invalid value: "map[extra:map[n:[1 2.5 1e+06 s <nil>]]]": strict decoding error: unknown field "extra")",
       {}},
      {"warned json patch applies the rest",
       "PATCH",
       cms + "/a",
       "application/json-patch+json",
       R"([{"op": "add", "path": "/data/k2", "value": "v2"}, {"op": "add", "path": "/extra", "value": 1}])",
       200,
       "",
       {R"(299 - "unknown field \"extra\"")"}},
      {"an unknown mode",
       "PUT",
       cms + "/a?fieldValidation=Loud",
       "application/json",
       R"({"metadata": {"name": "a"}})",
       422,
       R"(UpdateOptions.meta.k8s.io "" is invalid: fieldValidation: Unsupported value: "Loud")",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A request built by hand lets one loop send any verb; the query string travels as part of the
    // path.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.body = c.body;
    req.set_header("Content-Type", c.contentType);
    auto r = cli_->send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.message.empty()) {
      EXPECT_NE(Json::parse(r->body)["message"].get<std::string>().find(c.message), std::string::npos) << r->body;
    }
    // Compared in full, so the refused rows and the Ignore row must come back without a Warning
    // header.
    EXPECT_EQ(warnings(r), c.warnings);
  }
  // The stored object shows which writes took effect: k is "w" from the warned update and k2 comes
  // from the JSON patch. The PUT with the unknown mode had no data, so had it been applied, both
  // keys would be gone.
  const Json a = Json::parse(cli_->Get(cms + "/a")->body);
  EXPECT_EQ(a["data"], parse(R"({"k": "w", "k2": "v2"})"));
  EXPECT_FALSE(a.contains("extra"));
  EXPECT_FALSE(a["metadata"].contains("extra"));
  // A refused create must leave nothing behind.
  EXPECT_EQ(cli_->Get(cms + "/b")->status, 404);
  EXPECT_FALSE(Json::parse(cli_->Get(cms + "/c")->body).contains("extra"));
}

}  // namespace
}  // namespace kube::sim
