#include "gatekeeper.h"

#include <algorithm>
#include <cctype>

namespace kube::sim {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Json constraintSchema(const Json& parameters) {
  Json match = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  Json spec = {
      {"type", "object"},
      {"properties",
       {{"match", match},
        {"enforcementAction", {{"type", "string"}, {"default", "deny"}}},
        {"scopedEnforcementActions",
         {{"type", "array"}, {"items", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}},
        {"parameters", parameters.is_object() ? parameters : Json{{"x-kubernetes-preserve-unknown-fields", true}}}}}};
  return Json{{"type", "object"},
              {"properties",
               {{"metadata", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}, {"maxLength", 63}}}}}}},
                {"spec", spec},
                {"status", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}};
}

}  // namespace

std::expected<Json, std::string> ConstraintCRDForTemplate(const Json& tmpl) {
  std::string kind = NestedStringOr(tmpl, {"spec", "crd", "spec", "names", "kind"});
  std::string name = GetName(tmpl);
  if (kind.empty()) return std::unexpected("spec.crd.spec.names.kind is required");
  if (lower(kind) != lower(name)) {
    return std::unexpected("the ConstraintTemplate's name \"" + name +
                           "\" is not equal to the lowercase of CRD's Kind: \"" + lower(kind) + "\"");
  }
  const Json* targets = NestedField(tmpl, {"spec", "targets"});
  if (targets == nullptr || !targets->is_array() || targets->size() != 1) {
    return std::unexpected("expected exactly 1 item in targets");
  }
  std::string plural = lower(kind);
  Json labels = tmpl.contains("metadata") ? tmpl["metadata"].value("labels", Json::object()) : Json::object();
  labels["gatekeeper.sh/constraint"] = "yes";
  Json shortNames = Json::array();
  if (const Json* s = NestedField(tmpl, {"spec", "crd", "spec", "names", "shortNames"}); s && s->is_array()) {
    shortNames = *s;
  }
  Json params;
  if (const Json* p = NestedField(tmpl, {"spec", "crd", "spec", "validation", "openAPIV3Schema"})) params = *p;
  Json schema = constraintSchema(params);
  Json columns =
      Json::array({Json{{"name", "enforcement-action"}, {"type", "string"}, {"jsonPath", ".spec.enforcementAction"}},
                   Json{{"name", "total-violations"}, {"type", "integer"}, {"jsonPath", ".status.totalViolations"}}});
  auto version = [&](const char* v, bool storage) {
    return Json{{"name", v},
                {"served", true},
                {"storage", storage},
                {"schema", {{"openAPIV3Schema", schema}}},
                {"subresources", {{"status", Json::object()}}},
                {"additionalPrinterColumns", columns}};
  };
  Json names = {{"kind", kind},
                {"listKind", kind + "List"},
                {"plural", plural},
                {"singular", plural},
                {"categories", Json::array({"constraint", "constraints"})}};
  if (!shortNames.empty()) names["shortNames"] = shortNames;
  return Json{
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata",
       {{"name", plural + ".constraints.gatekeeper.sh"},
        {"labels", labels},
        {"ownerReferences", Json::array({Json{{"apiVersion", tmpl.value("apiVersion", "templates.gatekeeper.sh/v1")},
                                              {"kind", "ConstraintTemplate"},
                                              {"name", name},
                                              {"uid", GetUID(tmpl)},
                                              {"controller", true},
                                              {"blockOwnerDeletion", true}}})}}},
      {"spec",
       {{"group", "constraints.gatekeeper.sh"},
        {"names", names},
        {"scope", "Cluster"},
        {"preserveUnknownFields", false},
        {"versions", Json::array({version("v1beta1", true), version("v1alpha1", false)})}}}};
}

}  // namespace kube::sim
