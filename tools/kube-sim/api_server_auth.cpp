#include "api_server.h"

// Authentication by bearer token and, under -rbac, authorization of every API request.

#include <httplib.h>
#include <openssl/crypto.h>

#include "http_exchange.h"

namespace kube::sim {

namespace {

bool constantTimeEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const UserInfo* ApiServer::authenticate(const httplib::Request& req) const {
  std::string auth = req.get_header_value("Authorization");
  if (constantTimeEqual(auth, "Bearer " + token_)) return &admin_user_;
  if (rbac_user_ && constantTimeEqual(auth, "Bearer " + sa_token_)) return &*rbac_user_;
  return nullptr;
}

bool ApiServer::authorize(const httplib::Request& req, httplib::Response& res, const RequestInfo& info) {
  if (!authorizer_) return true;
  const UserInfo* user = authenticate(req);
  if (user == nullptr) return true;  // only when serving without authentication
  AuthzAttributes attrs = AuthzAttributesOf(info, req.path, Param(req, "fieldSelector"));
  if (auto d = authorizer_->Authorize(*user, attrs); !d.allowed) {
    SendError(res, ForbiddenRequest(*user, attrs, d.reason));
    return false;
  }
  const bool rbacWrite = info.group == "rbac.authorization.k8s.io" && (info.verb == "create" || info.verb == "update");
  const bool selfReview =
      info.group == "authorization.k8s.io" && info.resource == "selfsubjectaccessreviews" && info.verb == "create";
  if (!rbacWrite && !selfReview) return true;
  auto body = DecodeBody(req);
  if (!body) {
    // The handler refuses a write's body with the same error; a self-review (which kubectl
    // sends as protobuf first) is refused here, and a 415 makes the client fall back to JSON.
    if (rbacWrite) return true;
    SendError(res, body.error());
    return false;
  }
  if (rbacWrite) {
    if (auto refused = authorizer_->CheckEscalation(*user, attrs, *body)) {
      SendError(res, *refused);
      return false;
    }
    return true;
  }
  auto review = ReviewSelfSubjectAccess(*authorizer_, *user, *body);
  if (!review) {
    SendError(res, review.error());
  } else {
    SendJson(res, 201, *review);
  }
  return false;
}

}  // namespace kube::sim
