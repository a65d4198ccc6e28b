/*
 * Decides whether a user may make a request, from the roles and bindings in the store, and builds
 * the refusals. AuthzAttributesOf turns a request into the attributes to judge, and visitRules
 * feeds the user's rules one by one to a callback. Authorize stops at the first rule that allows
 * the request, while RulesFor collects them all. CheckEscalation builds on both, comparing the
 * rules a write would grant with those the writer holds. Nothing is cached here: every decision
 * lists the bindings again.
 */
#include "rbac_authorizer.h"

#include <algorithm>

#include <fmt/format.h>

#include "store.h"

namespace kube::sim {

namespace {

constexpr char kRbacGroup[] = "rbac.authorization.k8s.io";

// What the default ClusterRoles system:discovery, system:basic-user and
// system:public-info-viewer grant every authenticated user.
const std::vector<PolicyRule>& authenticatedRules() {
  static const std::vector<PolicyRule> rules = {
      {{"get"},
       {},
       {},
       {},
       {"/api", "/api/*", "/apis", "/apis/*", "/healthz", "/livez", "/openapi", "/openapi/*", "/readyz", "/version",
        "/version/"}},
      {{"create"}, {"authorization.k8s.io"}, {"selfsubjectaccessreviews", "selfsubjectrulesreviews"}, {}, {}},
      {{"create"}, {"authentication.k8s.io"}, {"selfsubjectreviews"}, {}, {}},
  };
  return rules;
}

bool inGroup(const UserInfo& user, const std::string& group) {
  return std::find(user.groups.begin(), user.groups.end(), group) != user.groups.end();
}

// Matches one subject of a binding. A service account is compared by its full user name, so
// account "ci" in "dev" matches the user system:serviceaccount:dev:ci. A subject without a
// namespace takes the binding's; in a cluster role binding there is none to take, so it matches
// nobody.
bool appliesTo(const UserInfo& user, const Json& subject, const std::string& bindingNamespace) {
  if (!subject.is_object()) return false;
  std::string kind = subject.value("kind", "");
  std::string name = subject.value("name", "");
  if (kind == "User") return user.name == name;
  if (kind == "Group") return inGroup(user, name);
  if (kind == "ServiceAccount") {
    std::string ns = subject.value("namespace", "");
    if (ns.empty()) ns = bindingNamespace;
    return !ns.empty() && user.name == "system:serviceaccount:" + ns + ":" + name;
  }
  return false;
}

bool boundTo(const UserInfo& user, const Json& binding, const std::string& bindingNamespace) {
  auto it = binding.find("subjects");
  if (it == binding.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& s) { return appliesTo(user, s, bindingNamespace); });
}

// Scans the listing and compares both name and namespace, as roles in different namespaces may
// share a name. Cluster roles are looked up with an empty ns. Gives null when there is no match.
ObjectPtr findNamed(const Store& store, const std::string& resource, const std::string& ns, const std::string& name) {
  for (auto& o : store.ListStorage(std::string(kRbacGroup) + "/" + resource, ns)) {
    if (o->name == name && o->ns == ns) return o;
  }
  return nullptr;
}

// A single error is returned as it is; several are joined as "[a, b]". Authorize calls it only
// when there is at least one.
std::string aggregate(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors[0];
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) out += (i > 0 ? ", " : "") + errors[i];
  return out + "]";
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "\"" : " \"") + i + "\"";
  return out;
}

// One rule as the escalation refusal lists it.
std::string compact(const PolicyRule& r) {
  // Empty lists are left out, except for the verbs. A rule for reading deployments comes out as
  // {APIGroups:["apps"], Resources:["deployments"], Verbs:["get" "list"]}.
  std::vector<std::string> parts;
  if (!r.apiGroups.empty()) parts.push_back("APIGroups:[" + quotedList(r.apiGroups) + "]");
  if (!r.resources.empty()) parts.push_back("Resources:[" + quotedList(r.resources) + "]");
  if (!r.nonResourceURLs.empty()) parts.push_back("NonResourceURLs:[" + quotedList(r.nonResourceURLs) + "]");
  if (!r.resourceNames.empty()) parts.push_back("ResourceNames:[" + quotedList(r.resourceNames) + "]");
  parts.push_back("Verbs:[" + quotedList(r.verbs) + "]");
  std::string out = "{";
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
  return out + "}";
}

}  // namespace

AuthzAttributes AuthzAttributesOf(const RequestInfo& info, const std::string& path, const std::string& fieldSelector) {
  AuthzAttributes a;
  a.resourceRequest = info.isResource;
  a.verb = info.verb;
  a.path = path;
  // A non-resource request is judged by verb and path alone, so the resource attributes stay
  // unset.
  if (!info.isResource) return a;
  a.group = info.group;
  a.version = info.version;
  a.ns = info.ns;
  a.resource = info.resource;
  a.subresource = info.subresource;
  a.name = info.name;
  // Lets a role binding inside namespace "dev" grant access to the object "dev" itself, since
  // visitRules reads role bindings only for a non-empty ns.
  if (a.resource == "namespaces" && !a.name.empty()) a.ns = a.name;
  // Without a name, a rule limited by resourceNames would refuse every list and watch. Taking the
  // name from the selector lets such a rule allow a request for just that object:
  // "status.phase=Running,metadata.name=web" gives "web".
  if ((a.verb == "list" || a.verb == "watch") && a.name.empty()) {
    size_t start = 0;
    // The last term ends at the end of the string; start then becomes size + 1 and the loop ends.
    while (start <= fieldSelector.size()) {
      size_t comma = fieldSelector.find(',', start);
      if (comma == std::string::npos) comma = fieldSelector.size();
      std::string term = fieldSelector.substr(start, comma - start);
      // The longer operator has to be tried first: "metadata.name=" is also a prefix of
      // "metadata.name==web" and would leave "=web" as the name.
      for (const char* op : {"metadata.name==", "metadata.name="}) {
        if (term.starts_with(op)) {
          a.name = term.substr(std::string(op).size());
          break;
        }
      }
      start = comma + 1;
    }
  }
  return a;
}

// The groups let a binding name all service accounts, or all those of one namespace.
// system:authenticated is what brings in the built-in rules in visitRules.
UserInfo ServiceAccountUser(const std::string& ns, const std::string& name) {
  return {"system:serviceaccount:" + ns + ":" + name,
          {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"}};
}

// Calls visit with each rule the user holds in ns until it returns true, cluster-wide
// bindings first; returns the errors of bindings whose role is missing.
template <class Visit>
void RbacAuthorizer::visitRules(const UserInfo& user, const std::string& ns, Visit&& visit) const {
  if (inGroup(user, "system:authenticated")) {
    for (const auto& r : authenticatedRules()) {
      if (visit(r, nullptr)) return;
    }
  }
  // Visits the rules of one role and returns true when the visit should stop. For a missing role
  // the callback gets an empty rule and a non-null error, so every callback must look at error
  // before it uses the rule. The error pointer is valid only during that call.
  auto visitRole = [&](const std::string& resource, const std::string& roleNs, const std::string& name) {
    ObjectPtr role = findNamed(store_, resource, roleNs, name);
    if (!role) {
      std::string error =
          fmt::format("{}.{} \"{}\" not found", resource == "roles" ? "role" : "clusterrole", kRbacGroup, name);
      return visit(PolicyRule{}, &error);
    }
    for (const auto& r : RulesOf(role->obj)) {
      if (visit(r, nullptr)) return true;
    }
    return false;
  };
  for (const auto& b : store_.ListStorage(std::string(kRbacGroup) + "/clusterrolebindings")) {
    // The empty binding namespace means a service account subject has to name its own.
    if (!boundTo(user, b->obj, "")) continue;
    if (NestedStringOr(b->obj, {"roleRef", "kind"}) != "ClusterRole") continue;
    if (visitRole("clusterroles", "", NestedStringOr(b->obj, {"roleRef", "name"}))) return;
  }
  // Role bindings apply only inside a namespace, so cluster-scoped and non-resource requests rest
  // on the cluster-wide bindings alone.
  if (ns.empty()) return;
  for (const auto& b : store_.ListStorage(std::string(kRbacGroup) + "/rolebindings", ns)) {
    if (!boundTo(user, b->obj, ns)) continue;
    std::string kind = NestedStringOr(b->obj, {"roleRef", "kind"});
    std::string name = NestedStringOr(b->obj, {"roleRef", "name"});
    // A role binding may refer to a ClusterRole, whose rules then count only for this namespace.
    // Any other kind of reference grants nothing and the search goes on.
    bool stop = kind == "ClusterRole" ? visitRole("clusterroles", "", name)
                : kind == "Role"      ? visitRole("roles", ns, name)
                                      : false;
    if (stop) return;
  }
}

RbacAuthorizer::Decision RbacAuthorizer::Authorize(const UserInfo& user, const AuthzAttributes& attrs) const {
  // Comes before any lookup, so members of this group are not held up by missing or wrong roles.
  if (inGroup(user, "system:masters")) return {true, ""};
  Decision d;
  std::vector<std::string> errors;
  // A non-resource request passes an empty namespace, which keeps role bindings from granting
  // URLs.
  visitRules(user, attrs.resourceRequest ? attrs.ns : "", [&](const PolicyRule& rule, const std::string* error) {
    if (error != nullptr) {
      // Several bindings may point to the same missing role; it is named once. Returning false
      // keeps looking, because another binding may still allow the request.
      if (std::find(errors.begin(), errors.end(), *error) == errors.end()) errors.push_back(*error);
      return false;
    }
    d.allowed = RuleAllows(attrs, rule);
    return d.allowed;
  });
  // The errors are reported only with a refusal; a request allowed by another rule gives no
  // reason.
  if (!d.allowed && !errors.empty()) d.reason = "RBAC: " + aggregate(errors);
  return d;
}

std::vector<PolicyRule> RbacAuthorizer::RulesFor(const UserInfo& user, const std::string& ns) const {
  // Two rules are needed because resources and URLs are matched separately. With both,
  // MissingRules finds everything covered for these users.
  if (inGroup(user, "system:masters"))
    return {PolicyRule{{"*"}, {"*"}, {"*"}, {}, {}}, PolicyRule{{"*"}, {}, {}, {}, {"*"}}};
  std::vector<PolicyRule> rules;
  // Missing roles are passed over, since they add no rules.
  visitRules(user, ns, [&](const PolicyRule& rule, const std::string* error) {
    if (error == nullptr) rules.push_back(rule);
    return false;
  });
  return rules;
}

std::optional<ApiError> RbacAuthorizer::CheckEscalation(const UserInfo& user, const AuthzAttributes& attrs,
                                                        const Json& body) const {
  // Only a create or update of the role or binding object itself is checked; a body that is not an
  // object is let through here.
  if (!attrs.resourceRequest || attrs.group != kRbacGroup || !attrs.subresource.empty() ||
      (attrs.verb != "create" && attrs.verb != "update") || !body.is_object()) {
    return std::nullopt;
  }
  const bool isRole = attrs.resource == "roles" || attrs.resource == "clusterroles";
  const bool isBinding = attrs.resource == "rolebindings" || attrs.resource == "clusterrolebindings";
  if (!isRole && !isBinding) return std::nullopt;
  // A create may carry no name in its attributes, so the one in the body is used for the check and
  // the message.
  std::string name = attrs.name.empty() ? GetName(body) : attrs.name;
  std::vector<PolicyRule> granted;
  if (isRole) {
    // The same object is asked for again with another verb, so the right to escalate can be
    // limited to one role by name.
    AuthzAttributes escalate = attrs;
    escalate.verb = "escalate";
    escalate.name = name;
    if (Authorize(user, escalate).allowed) return std::nullopt;
    granted = RulesOf(body);
  } else {
    std::string kind = NestedStringOr(body, {"roleRef", "kind"});
    std::string roleName = NestedStringOr(body, {"roleRef", "name"});
    AuthzAttributes bind = attrs;
    bind.verb = "bind";
    // The right to bind is asked on the role referred to, not on the binding being written.
    bind.resource = kind == "Role" ? "roles" : "clusterroles";
    // Asked in the binding's namespace: bind on a ClusterRole may be delegated per namespace.
    bind.ns = attrs.ns;
    bind.name = roleName;
    if (Authorize(user, bind).allowed) return std::nullopt;
    ObjectPtr role = findNamed(store_, bind.resource, kind == "Role" ? attrs.ns : "", roleName);
    // A binding to a missing role grants nothing yet.
    if (!role) return std::nullopt;
    granted = RulesOf(role->obj);
  }
  std::vector<std::string> missing;
  // Rules are compared in the scope of the write. For a cluster role or cluster role binding
  // attrs.ns is empty, so rules held through a role binding in some namespace do not count.
  for (const auto& rule : MissingRules(RulesFor(user, attrs.ns), granted)) missing.push_back(compact(rule));
  if (missing.empty()) return std::nullopt;
  // Sorted so that the message does not depend on the order of rules in the role.
  std::sort(missing.begin(), missing.end());
  std::string groups;
  for (const auto& g : user.groups) groups += (groups.empty() ? "\"" : " \"") + g + "\"";
  std::string why = fmt::format(
      "user \"{}\" (groups=[{}]) is attempting to grant RBAC permissions not currently held:", user.name, groups);
  for (const auto& m : missing) why += "\n" + m;
  return Forbidden({attrs.group, attrs.resource}, name, why);
}

ApiError ForbiddenRequest(const UserInfo& user, const AuthzAttributes& a, const std::string& reason) {
  std::string msg;
  if (!a.resourceRequest) {
    msg = fmt::format("User \"{}\" cannot {} path \"{}\"", user.name, a.verb, a.path);
  } else {
    // A subresource is shown in the text as "pods/log", while details and the leading resource
    // name below use the plain resource.
    std::string resource = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
    std::string scope = a.ns.empty() ? "at the cluster scope" : fmt::format("in the namespace \"{}\"", a.ns);
    msg = fmt::format("User \"{}\" cannot {} resource \"{}\" in API group \"{}\" {}", user.name, a.verb, resource,
                      a.group, scope);
  }
  if (!reason.empty()) msg += ": " + reason;
  Json details = Json::object();
  if (!a.name.empty()) details["name"] = a.name;
  if (!a.group.empty()) details["group"] = a.group;
  if (!a.resource.empty()) details["kind"] = a.resource;
  GroupResource gr{a.group, a.resource};
  // With neither resource nor group, as for a URL, the text starts with "forbidden:". A core
  // resource has an empty group but still a resource, so it takes one of the other two forms.
  std::string message = a.resource.empty() && a.group.empty() ? "forbidden: " + msg
                        : a.name.empty()                      ? fmt::format("{} is forbidden: {}", gr.String(), msg)
                                         : fmt::format("{} \"{}\" is forbidden: {}", gr.String(), a.name, msg);
  return MakeStatusError(403, "Forbidden", message, details);
}

ApiResult<Json> ReviewSelfSubjectAccess(const RbacAuthorizer& authorizer, const UserInfo& user, const Json& review) {
  const Json* spec = review.is_object() ? NestedField(review, {"spec"}) : nullptr;
  const Json* res = spec != nullptr ? NestedField(*spec, {"resourceAttributes"}) : nullptr;
  const Json* nonRes = spec != nullptr ? NestedField(*spec, {"nonResourceAttributes"}) : nullptr;
  // The two null tests are equal when both attributes are given or neither is; either case is
  // refused. Testing this first ensures that the pointer followed after it is not null.
  if ((res == nullptr) == (nonRes == nullptr) || !(res ? res : nonRes)->is_object()) {
    return Refuse(
        Invalid("authorization.k8s.io", "SelfSubjectAccessReview", "",
                {FieldRequired("spec.resourceAttributes",
                               "exactly one of nonResourceAttributes or resourceAttributes must be specified")}));
  }
  AuthzAttributes a;
  if (res != nullptr) {
    a.resourceRequest = true;
    a.verb = res->value("verb", "");
    a.group = res->value("group", "");
    a.version = res->value("version", "");
    a.ns = res->value("namespace", "");
    a.resource = res->value("resource", "");
    a.subresource = res->value("subresource", "");
    a.name = res->value("name", "");
  } else {
    a.verb = nonRes->value("verb", "");
    a.path = nonRes->value("path", "");
  }
  auto d = authorizer.Authorize(user, a);
  // The answer is a copy of the request, so its spec goes back unchanged, while any status the
  // client sent is replaced. A denied access is still a successful review, with allowed set to
  // false.
  Json out = review;
  out["apiVersion"] = "authorization.k8s.io/v1";
  out["kind"] = "SelfSubjectAccessReview";
  if (!out.contains("metadata")) out["metadata"] = Json::object();
  out["status"] = {{"allowed", d.allowed}};
  if (!d.reason.empty()) out["status"]["reason"] = d.reason;
  return out;
}

}  // namespace kube::sim
