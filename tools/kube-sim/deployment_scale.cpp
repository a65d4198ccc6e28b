/*
 * Translates between a Deployment and its Scale purely on the JSON passed in; storing the result
 * is left to the caller. ScaleOfDeployment builds the document to read, and DeploymentWithScale
 * checks a written Scale before it returns an edited copy of the Deployment. The two agree on
 * zero: it is left out of the spec on the way out, and a missing value is taken as zero on the way
 * in.
 */
#include "deployment_scale.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "kube/core/labels.h"

namespace kube::sim {

bool HasScaleSubresource(const ResourceType& rt) { return rt.group == "apps" && rt.plural == "deployments"; }

namespace {

// spec.replicas as the API server holds it: defaulted to 1 on create, which the store here
// does not do yet, so an absent field reads as the default.
std::int64_t replicasOf(const Json& deployment) {
  // A value that is present but not an integer also reads as 1.
  const Json* r = NestedField(deployment, {"spec", "replicas"});
  return r && r->is_number_integer() ? r->get<std::int64_t>() : 1;
}

}  // namespace

ApiResult<Json> ScaleOfDeployment(const Json& deployment) {
  const Json* selectorJson = NestedField(deployment, {"spec", "selector"});
  // A missing selector is passed on as JSON null, so the parser alone decides whether that is
  // acceptable, and its refusal becomes a bad request.
  auto selector = Selector::FromJson(selectorJson ? *selectorJson : Json(nullptr));
  if (!selector) return Refuse(BadRequest(selector.error().Message()));
  const Json& meta = deployment["metadata"];
  Json scaleMeta = Json::object();
  for (const char* field : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp"}) {
    if (meta.contains(field)) scaleMeta[field] = meta[field];
  }
  // autoscaling/v1 leaves out zero replicas in the spec, never in the status.
  Json spec = Json::object();
  if (auto replicas = replicasOf(deployment); replicas != 0) spec["replicas"] = replicas;
  const Json* statusReplicas = NestedField(deployment, {"status", "replicas"});
  Json status = {{"replicas", statusReplicas && statusReplicas->is_number_integer() ? *statusReplicas : Json(0)}};
  if (auto text = selector->String(); !text.empty()) status["selector"] = text;
  return Json{{"kind", "Scale"},
              {"apiVersion", "autoscaling/v1"},
              {"metadata", std::move(scaleMeta)},
              {"spec", std::move(spec)},
              {"status", std::move(status)}};
}

ApiResult<Json> DeploymentWithScale(const Json& deployment, const Json& scale) {
  if (!scale.is_object()) return Refuse(BadRequest("the body of the request must be a JSON object"));
  const std::string name = deployment["metadata"].value("name", "");
  const Json* replicasField = NestedField(scale, {"spec", "replicas"});
  // An absent or null spec.replicas means 0 here, unlike in a Deployment where it means 1. A Scale
  // read at zero replicas, which lacks the field, can thus be written back unchanged.
  std::int64_t replicas = 0;
  if (replicasField && !replicasField->is_null()) {
    if (!replicasField->is_number_integer()) {
      return Refuse(
          BadRequest("the body of the request could not be decoded as a Scale: spec.replicas must be "
                     "an integer"));
    }
    replicas = replicasField->get<std::int64_t>();
    // The value is read in 64 bits so that 2147483648 is refused here instead of being narrowed.
    if (replicas > std::numeric_limits<std::int32_t>::max() || replicas < std::numeric_limits<std::int32_t>::min()) {
      return Refuse(
          BadRequest("the body of the request could not be decoded as a Scale: spec.replicas is out of "
                     "the range of a 32-bit integer"));
    }
  }
  // A negative that fits 32 bits, such as -1, decodes well but is an invalid value, hence the
  // different kind of refusal.
  if (replicas < 0) {
    return Refuse(
        Invalid("autoscaling", "Scale", name,
                {FieldInvalid("spec.replicas", std::to_string(replicas), "must be greater than or equal to 0")}));
  }
  Json next = deployment;
  next["spec"]["replicas"] = replicas;
  const Json* rv = NestedField(scale, {"metadata", "resourceVersion"});
  if (rv && rv->is_string() && !rv->get<std::string>().empty()) {
    next["metadata"]["resourceVersion"] = *rv;
  } else {
    // The copy still carries the stored version, which would otherwise act as a precondition the
    // client did not ask for.
    next["metadata"].erase("resourceVersion");
  }
  return next;
}

ApiError ScaleNotFound(const std::string& name) { return NotFound({"apps", "deployments/scale"}, name); }

}  // namespace kube::sim
