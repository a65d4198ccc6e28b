#pragma once

#include <string>
#include <vector>

#include "kube/core/json.h"

namespace kube::sim {

// Who sent a request, as the authenticator establishes it.
struct UserInfo {
  std::string name;
  std::vector<std::string> groups;
};

// What a request asks to do, as the authorizer sees it: the RequestInfo of the real server,
// where a namespace object is addressed inside its own namespace and a list or watch
// narrowed to one metadata.name carries that name.
struct AuthzAttributes {
  bool resourceRequest = false;
  std::string verb;
  std::string group;
  std::string version;
  std::string ns;
  std::string resource;
  std::string subresource;
  std::string name;
  std::string path;  // non-resource requests
};

// One rule of a Role or ClusterRole.
struct PolicyRule {
  std::vector<std::string> verbs;
  std::vector<std::string> apiGroups;
  std::vector<std::string> resources;
  std::vector<std::string> resourceNames;
  std::vector<std::string> nonResourceURLs;
};

// The rules of a Role or ClusterRole object; malformed entries are skipped.
std::vector<PolicyRule> RulesOf(const Json& role);

// The RBAC authorizer's matching: "*" for verbs, groups and resources, "*" resources cover
// subresources too, "*/sub" one subresource of every resource, resourceNames only requests
// that carry a name, and non-resource URLs by equality or a trailing "*" prefix.
bool RuleAllows(const AuthzAttributes& attrs, const PolicyRule& rule);

// The permissions of `servant` that `owner` does not hold, as the escalation check of role
// and binding writes compares them: rules of one verb each, those of one group, resource
// and no names merged again across verbs. Empty when owner covers servant.
std::vector<PolicyRule> MissingRules(const std::vector<PolicyRule>& owner, const std::vector<PolicyRule>& servant);

}  // namespace kube::sim
