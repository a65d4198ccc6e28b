#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"
#include "rbac_rules.h"
#include "request_info.h"

namespace kube::sim {

class Store;

// The attributes the real server authorizes for a request: RequestInfo's, except that a
// namespace object lies in its own namespace and a list or watch whose field selector
// requires one metadata.name is asked for that name.
AuthzAttributes AuthzAttributesOf(const RequestInfo& info, const std::string& path, const std::string& fieldSelector);

// The user a service account's token authenticates as.
UserInfo ServiceAccountUser(const std::string& ns, const std::string& name);

// Role-based access control over the Roles, ClusterRoles and their bindings in the store,
// read at every decision so that a binding just written applies to the next request.
// Members of system:masters may do anything; every authenticated user holds what the
// default discovery, basic-user and public-info-viewer roles grant.
class RbacAuthorizer {
 public:
  explicit RbacAuthorizer(const Store& store) : store_(store) {}

  struct Decision {
    bool allowed = false;
    // Why no binding could be evaluated (a role that is missing), for the refusal.
    std::string reason;
  };
  Decision Authorize(const UserInfo& user, const AuthzAttributes& attrs) const;

  // The rules a user holds in a namespace (cluster-wide ones alone when ns is empty).
  std::vector<PolicyRule> RulesFor(const UserInfo& user, const std::string& ns) const;

  // The refusal of a Role, ClusterRole or binding write that grants more than the writer
  // holds, unless the writer may escalate (roles) or bind (bindings). Other requests pass.
  std::optional<ApiError> CheckEscalation(const UserInfo& user, const AuthzAttributes& attrs, const Json& body) const;

 private:
  template <class Visit>
  void visitRules(const UserInfo& user, const std::string& ns, Visit&& visit) const;

  const Store& store_;
};

// The real server's 403 for a request the authorizer refused.
ApiError ForbiddenRequest(const UserInfo& user, const AuthzAttributes& attrs, const std::string& reason);

// The answer to a SelfSubjectAccessReview: the review with its status filled in.
ApiResult<Json> ReviewSelfSubjectAccess(const RbacAuthorizer& authorizer, const UserInfo& user, const Json& review);

}  // namespace kube::sim
