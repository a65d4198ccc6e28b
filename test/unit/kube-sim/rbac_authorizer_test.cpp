/*
 * Tests access decisions against roles and bindings kept in a real Store. The free functions build
 * request attributes, rules and subjects; the fixture writes them to the store as objects, and the
 * authorizer reads them from there. Tests call Authorize for decisions, ForbiddenRequest for the
 * text of a refusal and CheckEscalation for writes to roles and bindings. Most expectations rest
 * on what SetUp binds to whom, so a change to a role there can alter the outcome of several tests.
 */
#include "rbac_authorizer.h"

#include <gtest/gtest.h>

#include "request_info.h"
#include "resource_type.h"
#include "store.h"

namespace kube::sim {
namespace {

constexpr char kRbac[] = "rbac.authorization.k8s.io";
constexpr char kIntents[] = "intents.orrin.corvex.io";

// Attributes of a request for an API resource. An empty ns means cluster scope or all namespaces,
// and an empty name means a request that names no object, such as a list or create.
AuthzAttributes res(std::string verb, std::string group, std::string resource, std::string ns = "",
                    std::string name = "", std::string subresource = "") {
  AuthzAttributes a;
  a.resourceRequest = true;
  a.verb = std::move(verb);
  a.group = std::move(group);
  a.resource = std::move(resource);
  a.ns = std::move(ns);
  a.name = std::move(name);
  a.subresource = std::move(subresource);
  return a;
}

// Attributes of a request for a plain URL such as /metrics. No resource fields are set, and
// resourceRequest is left at its default.
AuthzAttributes path(std::string verb, std::string p) {
  AuthzAttributes a;
  a.verb = std::move(verb);
  a.path = std::move(p);
  return a;
}

// The resourceNames key is written only when names are given, so a rule without them applies to
// every object of its resources.
Json rule(std::vector<std::string> verbs, std::vector<std::string> groups, std::vector<std::string> resources,
          std::vector<std::string> names = {}) {
  Json r = {{"verbs", verbs}, {"apiGroups", groups}, {"resources", resources}};
  if (!names.empty()) r["resourceNames"] = names;
  return r;
}

// User and Group subjects have no namespace. For a ServiceAccount it may be left out on purpose,
// which SetUp uses to test the default.
Json subject(const std::string& kind, const std::string& name, const std::string& ns = "") {
  Json s = {{"kind", kind}, {"name", name}};
  if (!ns.empty()) s["namespace"] = ns;
  return s;
}

// A store holding a few roles and bindings for the service account corvex/agent, the
// user alice and the group auditors.
class RbacAuthorizerTest : public ::testing::Test {
 protected:
  // Builds the data all the tests share. Namespaces come first because the roles and role bindings
  // are created inside them. Bindings may name roles that do not exist, and two of them do so
  // deliberately.
  void SetUp() override {
    // Keyed by plural alone. If two groups share a plural, emplace keeps the first one, so put is
    // meant for plurals that are not ambiguous.
    for (auto& t : BuiltinResourceTypes(31)) types.emplace(t.plural, t);
    for (const char* ns : {"corvex", "team-a", "team-b"}) put("namespaces", "", {{"metadata", {{"name", ns}}}});

    clusterRole("reader", {rule({"get", "list", "watch"}, {""}, {"pods"})});
    // The first rule covers the status of every resource in the group but only for update; the
    // second covers patch for a single resource.
    clusterRole("status",
                {rule({"update"}, {kIntents}, {"*/status"}), rule({"patch"}, {kIntents}, {"opapolicies/status"})});
    clusterRole("constraints", {rule({"*"}, {"constraints.gatekeeper.sh"}, {"*"})});
    // Limited to one object name, which matters for lists and creates, where a request may carry
    // no name.
    clusterRole("stack-config", {rule({"get", "list", "watch"}, {""}, {"configmaps"}, {"stack-config"})});
    // Written out as Json because the rule helper builds only resource rules. The trailing star
    // makes /logs/ a prefix.
    clusterRole("metrics", {Json{{"verbs", {"get"}}, {"nonResourceURLs", {"/metrics", "/logs/*"}}}});
    clusterRoleBinding("agent-reader", "reader", {subject("ServiceAccount", "agent", "corvex")});
    clusterRoleBinding("agent-status", "status", {subject("ServiceAccount", "agent", "corvex")});
    clusterRoleBinding("auditors", "constraints", {subject("Group", "auditors")});
    clusterRoleBinding("alice-metrics", "metrics", {subject("User", "alice")});
    // No cluster role named ghost exists, so bob gains nothing and a refusal can name the missing
    // role.
    clusterRoleBinding("bob-ghost", "ghost", {subject("User", "bob")});

    put("roles", "team-a", {{"metadata", {{"name", "secrets"}}}, {"rules", {rule({"get"}, {""}, {"secrets"})}}});
    binding("team-a", "agent-secrets", "Role", "secrets", {subject("ServiceAccount", "agent", "corvex")});
    // A ServiceAccount subject without a namespace is the binding's own namespace's.
    binding("team-a", "local-secrets", "Role", "secrets", {subject("ServiceAccount", "agent")});
    // A Role is looked up in the binding's namespace.
    binding("corvex", "agent-secrets", "Role", "secrets", {subject("ServiceAccount", "agent", "corvex")});
    // Binds a cluster role through a namespaced binding, which confines its rules to team-a. The
    // subject is the group that all service accounts of a namespace belong to.
    binding("team-a", "config", "ClusterRole", "stack-config", {subject("Group", "system:serviceaccounts:corvex")});
    binding("team-b", "alice-missing", "Role", "missing", {subject("User", "alice")});
  }

  // Stores through the Store directly, so no authorization applies to the test data. A failed
  // assertion leaves only this helper, while the test is marked as failed.
  void put(const std::string& plural, const std::string& ns, Json body) {
    auto r = store.Create(types.at(plural), ns, std::move(body));
    ASSERT_TRUE(r.has_value()) << r.error().status.dump();
  }
  void clusterRole(const std::string& name, const std::vector<Json>& rules) {
    put("clusterroles", "", {{"metadata", {{"name", name}}}, {"rules", rules}});
  }
  void clusterRoleBinding(const std::string& name, const std::string& role, const std::vector<Json>& subjects) {
    put("clusterrolebindings", "",
        {{"metadata", {{"name", name}}},
         {"roleRef", {{"apiGroup", kRbac}, {"kind", "ClusterRole"}, {"name", role}}},
         {"subjects", subjects}});
  }
  // The kind decides where the role is looked up: a Role in the binding's own namespace, a
  // ClusterRole without any namespace.
  void binding(const std::string& ns, const std::string& name, const std::string& kind, const std::string& role,
               const std::vector<Json>& subjects) {
    put("rolebindings", ns,
        {{"metadata", {{"name", name}}},
         {"roleRef", {{"apiGroup", kRbac}, {"kind", kind}, {"name", role}}},
         {"subjects", subjects}});
  }

  std::map<std::string, ResourceType> types;
  // Must stay declared before authorizer, which is constructed from it; members are initialized in
  // the order of their declaration.
  Store store{1000};
  RbacAuthorizer authorizer{store};
  UserInfo agent = ServiceAccountUser("corvex", "agent");
  // Shares its name with agent but lives in team-a, so a decision that ignored the namespace of a
  // service account would show.
  UserInfo otherAgent = ServiceAccountUser("team-a", "agent");
  // Reached by bindings in two ways: by user name for the metrics role and through the auditors
  // group for the constraints role.
  UserInfo alice{"alice", {"auditors", "system:authenticated"}};
  UserInfo bob{"bob", {"system:authenticated"}};
  // No binding in SetUp mentions this user; the access comes from membership in system:masters.
  UserInfo admin{"system:admin", {"system:masters", "system:authenticated"}};
};

// Each row is one request with its expected answer, and many come in pairs that differ in a single
// attribute. For example, agent may get secret s in team-a, while the same request in team-b or
// corvex is refused. That way a row that fails points at the one property that was misjudged.
TEST_F(RbacAuthorizerTest, DecidesByTheRulesOfTheRolesBoundToTheUser) {
  // A denial needs no rule of its own: a request is refused when nothing bound to the user
  // matches. For get on pods/log, the rule lists only pods, so the subresource does not match. A
  // list of configmaps without a name fails against stack-config, but a watch narrowed to that
  // name passes.
  struct Case {
    const char* what;
    UserInfo user;
    AuthzAttributes attrs;
    bool allowed;
  } cases[] = {
      {"cluster binding, any namespace", agent, res("list", "", "pods", "team-b"), true},
      {"cluster binding, cluster scope", agent, res("watch", "", "pods"), true},
      {"verb not in the rule", agent, res("delete", "", "pods", "team-b", "p"), false},
      {"same resource, other group", agent, res("get", "apps", "pods", "team-b", "p"), false},
      {"a rule on pods leaves pods/log out", agent, res("get", "", "pods", "team-b", "p", "log"), false},
      {"*/status covers every status", agent, res("update", kIntents, "detachconfigs", "", "d", "status"), true},
      {"*/status is not the object", agent, res("update", kIntents, "detachconfigs", "", "d"), false},
      {"named subresource", agent, res("patch", kIntents, "opapolicies", "", "p", "status"), true},
      {"named subresource, other resource", agent, res("patch", kIntents, "policydefinitions", "", "p", "status"),
       false},
      {"* resources include subresources", alice,
       res("update", "constraints.gatekeeper.sh", "k8srequiredlabels", "", "c", "status"), true},
      {"* resources stay in their group", alice, res("get", "mutations.gatekeeper.sh", "assign", "", "a"), false},
      {"group subject", alice, res("deletecollection", "constraints.gatekeeper.sh", "anything"), true},
      {"role binding grants in its namespace", agent, res("get", "", "secrets", "team-a", "s"), true},
      {"role binding, service account of the binding's namespace", otherAgent, res("get", "", "secrets", "team-a", "s"),
       true},
      {"role binding, same name elsewhere", agent, res("get", "", "secrets", "corvex", "s"), false},
      {"role binding grants nothing elsewhere", agent, res("get", "", "secrets", "team-b", "s"), false},
      {"role binding grants nothing cluster-wide", agent, res("list", "", "secrets"), false},
      {"cluster role through a role binding, its name", agent, res("get", "", "configmaps", "team-a", "stack-config"),
       true},
      {"cluster role through a role binding, another name", agent, res("get", "", "configmaps", "team-a", "other"),
       false},
      {"cluster role through a role binding, other namespace", agent,
       res("get", "", "configmaps", "team-b", "stack-config"), false},
      {"resource names leave a plain list out", agent, res("list", "", "configmaps", "team-a"), false},
      {"resource names allow a list narrowed to the name", agent,
       res("watch", "", "configmaps", "team-a", "stack-config"), true},
      {"resource names leave create out", agent, res("create", "", "configmaps", "team-a"), false},
      {"non-resource URL", alice, path("get", "/metrics"), true},
      {"non-resource URL prefix", alice, path("get", "/logs/kube-sim"), true},
      {"non-resource URL, other verb", alice, path("post", "/metrics"), false},
      {"non-resource URL, not granted", agent, path("get", "/metrics"), false},
      {"discovery for the authenticated", agent, path("get", "/apis/intents.orrin.corvex.io/v1alpha1"), true},
      {"version for the authenticated", bob, path("get", "/version"), true},
      {"self review for the authenticated", bob, res("create", "authorization.k8s.io", "selfsubjectaccessreviews"),
       true},
      {"not authenticated", UserInfo{"nobody", {}}, path("get", "/version"), false},
      {"masters may do anything", admin, res("escalate", kRbac, "clusterroles", "", "x"), true},
  };
  for (const auto& c : cases) {
    // Non-fatal, so one wrong row does not hide the results of the others.
    EXPECT_EQ(authorizer.Authorize(c.user, c.attrs).allowed, c.allowed) << c.what;
  }
}

// The same request is asked before and after the binding is stored, with the same authorizer. The
// first call also gives it the chance to remember an answer, so the second would fail if a stale
// one were used.
TEST_F(RbacAuthorizerTest, ABindingWrittenAMomentAgoAppliesAtOnce) {
  EXPECT_FALSE(authorizer.Authorize(bob, res("get", "", "pods", "team-a", "p")).allowed);
  clusterRoleBinding("bob-reader", "reader", {subject("User", "bob")});
  EXPECT_TRUE(authorizer.Authorize(bob, res("get", "", "pods", "team-a", "p")).allowed);
}

// Checks how method, path, watch flag and field selector turn into the attributes that Authorize
// receives.
TEST_F(RbacAuthorizerTest, RequestAttributesFollowTheRealServer) {
  // The path is passed twice, once to be parsed and once to be kept for requests that are not for
  // a resource.
  auto of = [](const char* method, const char* p, bool watch = false, const char* fields = "") {
    return AuthzAttributesOf(ParseRequestInfo(method, p, watch), p, fields);
  };
  auto ns = of("GET", "/api/v1/namespaces/team-a");
  EXPECT_EQ(ns.ns, "team-a");  // a namespace lies in itself
  EXPECT_EQ(ns.name, "team-a");
  EXPECT_EQ(ns.verb, "get");
  // The name comes from the field selector, as the path has none. This is what lets a rule with
  // resourceNames allow a narrowed watch.
  auto watch = of("GET", "/api/v1/namespaces/team-a/configmaps", true, "metadata.name=stack-config");
  EXPECT_EQ(watch.verb, "watch");
  EXPECT_EQ(watch.name, "stack-config");
  // Both = and == are accepted in a selector, and the name is found when it is not the first term.
  EXPECT_EQ(of("GET", "/api/v1/configmaps", false, "a=b,metadata.name==x").name, "x");
  // A DELETE on a path without an object name is a different verb from deleting one object, so a
  // rule for delete alone does not cover it.
  EXPECT_EQ(of("DELETE", "/apis/apps/v1/namespaces/x/deployments").verb, "deletecollection");
  auto status = of("PUT", "/apis/intents.orrin.corvex.io/v1alpha1/opapolicies/p/status");
  EXPECT_EQ(status.verb, "update");
  EXPECT_EQ(status.subresource, "status");
  auto discovery = of("GET", "/apis/apps/v1");
  // The path stops at group and version with no resource after it, so it is judged as a URL.
  EXPECT_FALSE(discovery.resourceRequest);
  EXPECT_EQ(discovery.path, "/apis/apps/v1");
}

// First checks the text built by ForbiddenRequest for given attributes and reasons, then the
// reasons that Authorize itself supplies.
TEST_F(RbacAuthorizerTest, RefusalsCarryTheRealServersMessageAndDetails) {
  const std::string sa = "User \"system:serviceaccount:corvex:agent\" cannot ";
  // The details hold only what the request has: the core group and a missing name are left out,
  // and a URL request has none at all. A subresource appears in the message but not in the
  // details, whose kind stays opapolicies.
  struct Case {
    AuthzAttributes attrs;
    std::string reason;
    std::string message;
    Json details;
  } cases[] = {
      {res("list", "", "pods", "x"),
       "",
       "pods is forbidden: " + sa + "list resource \"pods\" in API group \"\" in the namespace \"x\"",
       {{"kind", "pods"}}},
      {res("get", kIntents, "opapolicies", "", "p"),
       "",
       "opapolicies.intents.orrin.corvex.io \"p\" is forbidden: " + sa +
           "get resource \"opapolicies\" in API group \"intents.orrin.corvex.io\" at the cluster scope",
       {{"name", "p"}, {"group", kIntents}, {"kind", "opapolicies"}}},
      {res("update", kIntents, "opapolicies", "", "p", "status"),
       "",
       "opapolicies.intents.orrin.corvex.io \"p\" is forbidden: " + sa +
           "update resource \"opapolicies/status\" in API group \"intents.orrin.corvex.io\" at the cluster scope",
       {{"name", "p"}, {"group", kIntents}, {"kind", "opapolicies"}}},
      {res("create", kIntents, "opapolicies"),
       "",
       "opapolicies.intents.orrin.corvex.io is forbidden: " + sa +
           "create resource \"opapolicies\" in API group \"intents.orrin.corvex.io\" at the cluster scope",
       {{"group", kIntents}, {"kind", "opapolicies"}}},
      {path("get", "/metrics"), "", "forbidden: " + sa + "get path \"/metrics\"", Json::object()},
      {res("get", "", "secrets", "team-b", "s"),
       "RBAC: role.rbac.authorization.k8s.io \"missing\" not found",
       "secrets \"s\" is forbidden: " + sa +
           "get resource \"secrets\" in API group \"\" in the namespace \"team-b\": RBAC: "
           "role.rbac.authorization.k8s.io \"missing\" not found",
       {{"name", "s"}, {"kind", "secrets"}}},
  };
  for (const auto& c : cases) {
    // Nothing is authorized here. The reason is passed in as text, and when it is not empty it is
    // appended after a colon.
    ApiError e = ForbiddenRequest(agent, c.attrs, c.reason);
    EXPECT_EQ(e.code, 403);
    // The whole Status is compared, so an extra or missing field fails as well as a wrong message.
    Json want = {{"kind", "Status"},     {"apiVersion", "v1"},    {"metadata", Json::object()}, {"status", "Failure"},
                 {"message", c.message}, {"reason", "Forbidden"}, {"details", c.details},       {"code", 403}};
    EXPECT_EQ(e.status, want) << c.message;
  }
  // The reason names the roles that could not be found, once the user holds nothing else.
  EXPECT_EQ(authorizer.Authorize(alice, res("get", "", "secrets", "team-b", "s")).reason,
            "RBAC: role.rbac.authorization.k8s.io \"missing\" not found");
  // The binding to ghost applies in the entire cluster, so it is reported for a request in team-b,
  // and with the kind clusterrole instead of role.
  EXPECT_EQ(authorizer.Authorize(bob, res("get", "", "pods", "team-b", "s")).reason,
            "RBAC: clusterrole.rbac.authorization.k8s.io \"ghost\" not found");
}

// The result is empty when the write is allowed and holds the error when it is refused, so
// EXPECT_FALSE means allowed here. The checks run in order: agent first has only the rights from
// SetUp, and near the end gains a role that lifts some of the limits.
TEST_F(RbacAuthorizerTest, RoleAndBindingWritesMayNotGrantMoreThanTheWriterHolds) {
  auto roleWith = [](const std::vector<Json>& rules) { return Json{{"metadata", {{"name", "r"}}}, {"rules", rules}}; };
  auto create = res("create", kRbac, "clusterroles");
  // Held: get/list/watch pods, update */status in the intents group.
  EXPECT_FALSE(authorizer.CheckEscalation(agent, create, roleWith({rule({"get", "list"}, {""}, {"pods"})})));
  EXPECT_FALSE(
      authorizer.CheckEscalation(agent, create, roleWith({rule({"update"}, {kIntents}, {"opapolicies/status"})})));
  // get is held and delete is not. The rule is therefore refused as a whole, but the message lists
  // only the part that is missing, the verb delete.
  auto refused = authorizer.CheckEscalation(agent, create, roleWith({rule({"get", "delete"}, {""}, {"pods"})}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 403);
  EXPECT_EQ(refused->status["message"],
            "clusterroles.rbac.authorization.k8s.io \"r\" is forbidden: user \"system:serviceaccount:corvex:agent\" "
            "(groups=[\"system:serviceaccounts\" \"system:serviceaccounts:corvex\" \"system:authenticated\"]) is "
            "attempting to grant RBAC permissions not currently held:\n"
            "{APIGroups:[\"\"], Resources:[\"pods\"], Verbs:[\"delete\"]}");
  // Holding update on every status does not amount to holding it on every resource.
  EXPECT_TRUE(authorizer.CheckEscalation(agent, create, roleWith({rule({"update"}, {kIntents}, {"*"})})));

  // A binding to a role whose rules the writer holds, or with bind on that role.
  auto bindingTo = [](const std::string& role) {
    return Json{{"metadata", {{"name", "b"}}},
                {"roleRef", {{"apiGroup", kRbac}, {"kind", "ClusterRole"}, {"name", role}}}};
  };
  auto bind = res("create", kRbac, "clusterrolebindings");
  EXPECT_FALSE(authorizer.CheckEscalation(agent, bind, bindingTo("reader")));
  // The constraints role is bound to the auditors, not to agent, so agent holds none of its rules.
  EXPECT_TRUE(authorizer.CheckEscalation(agent, bind, bindingTo("constraints")));

  // escalate lifts the limit for writing cluster roles. bind does so for bindings, here only to
  // the role named constraints.
  clusterRole("rbac-writer", {rule({"escalate"}, {kRbac}, {"clusterroles"}),
                              rule({"bind"}, {kRbac}, {"clusterroles"}, {"constraints"})});
  clusterRoleBinding("agent-rbac-writer", "rbac-writer", {subject("ServiceAccount", "agent", "corvex")});
  // Even a rule of stars everywhere passes now, since escalate replaces the comparison with the
  // rights held.
  EXPECT_FALSE(authorizer.CheckEscalation(agent, create, roleWith({rule({"*"}, {"*"}, {"*"})})));
  // The same request was refused above; only the bind rule has been added since.
  EXPECT_FALSE(authorizer.CheckEscalation(agent, bind, bindingTo("constraints")));
  // The metrics role is outside the names of the bind rule, and agent does not hold its URLs
  // either. escalate on cluster roles does not help with a binding.
  EXPECT_TRUE(authorizer.CheckEscalation(agent, bind, bindingTo("metrics")));
}

}  // namespace
}  // namespace kube::sim
