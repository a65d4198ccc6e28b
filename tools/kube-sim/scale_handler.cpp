#include "api_server.h"

// The scale subresource of Deployments: a Scale read from and written to the Deployment.

#include <fmt/format.h>
#include <httplib.h>

#include "deployment_scale.h"
#include "http_exchange.h"
#include "managed_fields.h"
#include "patch.h"

namespace kube::sim {

namespace {

// The store names the Deployment in its NotFound; the scale registry names the subresource.
ApiError scaleError(const ApiError& e, const std::string& name) { return e.code == 404 ? ScaleNotFound(name) : e; }

// A write of the Scale is the Deployment's field manager's: its replicas map back to the
// Deployment's spec.replicas, recorded at the Deployment's version with subresource scale.
FieldManagerRequest scaleManager(const httplib::Request& req, const ResourceType& rt) {
  FieldManagerRequest m;
  m.manager = Param(req, "fieldManager");
  if (m.manager.empty()) m.manager = ManagerFromUserAgent(req.get_header_value("User-Agent"));
  m.apiVersion = rt.APIVersion();
  m.subresource = "scale";
  return m;
}

}  // namespace

void ApiServer::handleScale(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                            const RequestInfo& info) {
  const std::string& ns = info.ns;
  const std::string& name = info.name;
  auto answer = [&](const ApiResult<WriteResult>& r) {
    if (!r) return SendError(res, scaleError(r.error(), name));
    auto scale = ScaleOfDeployment(r->object->obj);
    if (!scale) return SendError(res, scale.error());
    SendJson(res, 200, *scale);
  };

  if (info.verb == "get") {
    auto o = store_.Get(rt, ns, name);
    if (!o) return SendError(res, scaleError(o.error(), name));
    auto scale = ScaleOfDeployment((*o)->obj);
    if (!scale) return SendError(res, scale.error());
    return SendJson(res, 200, *scale);
  }
  const FieldManagerRequest manager = scaleManager(req, rt);
  if (info.verb == "update") {
    auto body = DecodeBody(req);
    if (!body) return SendError(res, body.error());
    if (!body->is_object()) return SendError(res, BadRequest("the body of the request must be a JSON object"));
    // As for any update: the body names the object of the URL, or nothing.
    if (const Json* n = NestedField(*body, {"metadata", "name"}); n && n->is_string() && *n != "" && *n != name) {
      return SendError(res,
                       BadRequest(fmt::format("the name of the object ({}) does not match the name on the URL ({})",
                                              n->get<std::string>(), name)));
    }
    if (const Json* n = NestedField(*body, {"metadata", "namespace"}); n && n->is_string() && *n != "" && *n != ns) {
      return SendError(res, BadRequest("the namespace of the provided object does not match the namespace sent on "
                                       "the request"));
    }
    const Json scale = std::move(*body);
    return answer(store_.UpdateFrom(
        rt, ns, name, scale, [&](const Json& current) { return DeploymentWithScale(current, scale); }, DryRun(req),
        &manager));
  }
  if (info.verb == "patch") {
    auto type = PatchTypeFromContentType(req.get_header_value("Content-Type"), false);
    if (!type) return SendError(res, type.error());
    // The patch applies to the Scale, which is then written like an update's body.
    return answer(store_.UpdateFrom(
        rt, ns, name, Json::object(),
        [&](const Json& current) -> ApiResult<Json> {
          auto scale = ScaleOfDeployment(current);
          if (!scale) return Refuse(scale.error());
          auto patched = ApplyPatch(*type, *scale, req.body);
          if (!patched) return Refuse(patched.error());
          return DeploymentWithScale(current, *patched);
        },
        DryRun(req), &manager));
  }
  SendError(res, MethodNotAllowed("the server does not allow this method on the requested resource"));
}

}  // namespace kube::sim
