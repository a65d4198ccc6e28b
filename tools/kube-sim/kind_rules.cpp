#include "kind_rules.h"

#include <fmt/format.h>

#include "builtin_defaults.h"
#include "builtin_validation.h"
#include "field_validation.h"
#include "go_omitempty.h"
#include "kube/core/quantity.h"
#include "managed_fields.h"
#include "pod_defaults.h"
#include "schema_defaulting.h"
#include "schema_validation.h"
#include "sim_util.h"

namespace kube::sim {

namespace {

// Both parts must match; an empty group is the core group, so a custom "pods" resource in another
// group does not get the pod rules.
bool is(const ResourceType& rt, std::string_view group, std::string_view plural) {
  return rt.group == group && rt.plural == plural;
}

ApiError quantityError(const ResourceType& rt, const Error& e) {
  return BadRequest(
      fmt::format("{} in version \"{}\" cannot be handled as a {}: {}", rt.kind, rt.version, rt.kind, e.Message()));
}

// Rewrites every value of a resource-list map to its canonical quantity string.
ApiStatus canonicalizeList(const ResourceType& rt, Json* list) {
  // A missing list, or one that is not an object, counts as success, which lets callers pass the
  // result of NestedField unchecked.
  if (list == nullptr || !list->is_object()) return {};
  for (auto& [name, value] : list->items()) {
    auto q = Quantity::FromJson(value);
    if (!q) return Refuse(quantityError(rt, q.error()));
    value = q->String();
  }
  return {};
}

// The status lists matter on updates; on create PrepareCreate has already erased status, so only
// spec.hard is left to rewrite.
ApiStatus canonicalizeQuota(const ResourceType& rt, Json& obj) {
  if (auto s = canonicalizeList(rt, NestedField(obj, {"spec", "hard"})); !s) return s;
  if (auto s = canonicalizeList(rt, NestedField(obj, {"status", "hard"})); !s) return s;
  return canonicalizeList(rt, NestedField(obj, {"status", "used"}));
}

ApiStatus canonicalizeLimitRange(const ResourceType& rt, Json& obj) {
  Json* limits = NestedField(obj, {"spec", "limits"});
  if (limits == nullptr || !limits->is_array()) return {};
  for (auto& item : *limits) {
    for (const char* field : {"max", "min", "default", "defaultRequest", "maxLimitRequestRatio"}) {
      if (auto it = item.find(field); it != item.end()) {
        if (auto s = canonicalizeList(rt, &*it); !s) return s;
      }
    }
  }
  return {};
}

ApiStatus canonicalizePod(const ResourceType& rt, Json& obj) {
  for (const char* list : {"containers", "initContainers"}) {
    Json* containers = NestedField(obj, {"spec", list});
    // Moves on to the next list instead of returning, so a pod lacking one list still has the
    // other processed.
    if (containers == nullptr || !containers->is_array()) continue;
    for (auto& c : *containers) {
      if (auto s = canonicalizeList(rt, NestedField(c, {"resources", "limits"})); !s) return s;
      if (auto s = canonicalizeList(rt, NestedField(c, {"resources", "requests"})); !s) return s;
    }
  }
  return {};
}

// stringData is write-only: merged into data as base64 and dropped, as the Secret strategy does.
void foldStringData(Json& obj) {
  auto it = obj.find("stringData");
  if (it == obj.end()) return;
  if (it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // A key present in both maps ends up with the stringData value. Values that are not strings
      // are skipped and vanish with the erase below.
      if (v.is_string()) obj["data"][k] = Base64Encode(v.get<std::string>());
    }
  }
  obj.erase("stringData");
}

void setNamespaceLabel(Json& obj) { obj["metadata"]["labels"]["kubernetes.io/metadata.name"] = GetName(obj); }

Json crdStatus(const Json& crd) {
  std::string now = NowTime();
  Json names = NestedField(crd, {"spec", "names"}) ? *NestedField(crd, {"spec", "names"}) : Json::object();
  if (!names.contains("singular")) {
    std::string s = names.value("kind", "");
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names["singular"] = s;
  }
  if (!names.contains("listKind")) names["listKind"] = names.value("kind", "") + "List";
  Json stored = Json::array();
  if (const Json* vs = NestedField(crd, {"spec", "versions"}); vs && vs->is_array()) {
    for (const auto& v : *vs) {
      if (v.value("storage", false)) stored.push_back(v.value("name", ""));
    }
  }
  return Json{{"acceptedNames", names},
              {"conditions", Json::array({Json{{"type", "NamesAccepted"},
                                               {"status", "True"},
                                               {"lastTransitionTime", now},
                                               {"reason", "NoConflicts"},
                                               {"message", "no conflicts found"}},
                                          Json{{"type", "Established"},
                                               {"status", "True"},
                                               {"lastTransitionTime", now},
                                               {"reason", "InitialNamesAccepted"},
                                               {"message", "the initial names have been accepted"}}})},
              {"storedVersions", stored}};
}

}  // namespace

namespace {

// What the API server does to an object on every write before anything else: decoding
// drops the fields its kind does not know (reported, if asked, by the request handler);
// a custom resource is then defaulted and validated against its schema.
ApiStatus applySchema(const ResourceType& rt, Json& obj) {
  // The order matters: unknown fields go first, and defaults come before validation so that a
  // required field with a default is not reported as missing. The dropped names are ignored here
  // because FieldsAccepted reports them.
  DropUnknownFields(rt, obj);
  if (!rt.custom || !rt.schema) return {};
  ApplySchemaDefaults(*rt.schema, obj);
  if (auto causes = ValidateAgainstSchema(*rt.schema, obj); !causes.empty()) {
    return Refuse(Invalid(rt.group, rt.kind, GetName(obj), causes));
  }
  return {};
}

}  // namespace

namespace {

ApiStatus kindRulesOnCreate(const ResourceType& rt, Json& obj) {
  if (is(rt, "", "namespaces")) {
    obj["spec"]["finalizers"] = Json::array({"kubernetes"});
    obj["status"] = Json{{"phase", "Active"}};
    setNamespaceLabel(obj);
  } else if (is(rt, "", "resourcequotas")) {
    obj.erase("status");
    return canonicalizeQuota(rt, obj);
  } else if (is(rt, "", "limitranges")) {
    return canonicalizeLimitRange(rt, obj);
  } else if (is(rt, "", "pods")) {
    if (auto s = canonicalizePod(rt, obj); !s) return s;
    SetNewPodStatus(obj);
  } else if (is(rt, "apps", "deployments")) {
    obj["status"] = Json::object();
  } else if (is(rt, "", "services")) {
    obj["status"] = Json{{"loadBalancer", Json::object()}};
  } else if (is(rt, "", "secrets")) {
    foldStringData(obj);
    if (obj.value("type", "").empty()) obj["type"] = "Opaque";
  } else if (is(rt, "apiextensions.k8s.io", "customresourcedefinitions")) {
    if (auto types = ResourceTypesFromCRD(obj); !types) return Refuse(types.error());
    obj["status"] = crdStatus(obj);
    Json& fins = obj["metadata"]["finalizers"];
    if (!fins.is_array()) fins = Json::array();
    bool has = false;
    for (const auto& f : fins) has = has || f == kCRDCleanupFinalizer;
    if (!has) fins.push_back(kCRDCleanupFinalizer);
  }
  return {};
}

ApiStatus kindRulesOnUpdate(const ResourceType& rt, Json& obj, const Json& old, bool statusOnly) {
  if (is(rt, "", "namespaces")) {
    // spec.finalizers change only through /finalize.
    if (!statusOnly) {
      if (const Json* f = NestedField(old, {"spec", "finalizers"})) {
        obj["spec"]["finalizers"] = *f;
      } else if (obj.contains("spec")) {
        obj["spec"].erase("finalizers");
      }
    }
    setNamespaceLabel(obj);
  } else if (is(rt, "", "resourcequotas")) {
    return canonicalizeQuota(rt, obj);
  } else if (is(rt, "", "limitranges")) {
    return canonicalizeLimitRange(rt, obj);
  } else if (is(rt, "", "pods")) {
    return canonicalizePod(rt, obj);
  } else if (is(rt, "", "secrets")) {
    foldStringData(obj);
    if (obj.value("type", "").empty()) obj["type"] = old.value("type", "Opaque");
  } else if (is(rt, "apiextensions.k8s.io", "customresourcedefinitions") && !statusOnly) {
    if (auto types = ResourceTypesFromCRD(obj); !types) return Refuse(types.error());
    if (!DeepEqual(obj.value("spec", Json()), old.value("spec", Json()))) {
      Json status = crdStatus(obj);
      if (const Json* s = NestedField(old, {"status", "conditions"})) status["conditions"] = *s;
      obj["status"] = status;
    }
  }
  return {};
}

ApiStatus refuseInvalid(const ResourceType& rt, const Json& obj, const std::vector<FieldCause>& causes) {
  if (causes.empty()) return {};
  return Refuse(Invalid(rt.group, rt.kind, GetName(obj), causes));
}

}  // namespace

// Decoding defaults a built-in object before anything else looks at it; the strategy's
// own rules follow. Validation sees the object as the Go types hold it, where an empty map
// or list is no different from none, and that is also what is stored.
ApiStatus PrepareCreate(const ResourceType& rt, Json& obj) {
  if (auto s = applySchema(rt, obj); !s) return s;
  ApplyBuiltinDefaults(rt, obj);
  if (auto s = kindRulesOnCreate(rt, obj); !s) return s;
  DropOmittedEmptyFields(rt, obj);
  return refuseInvalid(rt, obj, ValidateBuiltin(rt, obj));
}

ApiStatus PrepareUpdate(const ResourceType& rt, Json& obj, const Json& old, bool statusOnly) {
  if (auto s = applySchema(rt, obj); !s) return s;
  ApplyBuiltinDefaults(rt, obj);
  if (auto s = kindRulesOnUpdate(rt, obj, old, statusOnly); !s) return s;
  DropOmittedEmptyFields(rt, obj);
  // A status write cannot change the spec, so only a quota's status has anything to check.
  if (statusOnly) return is(rt, "", "resourcequotas") ? refuseInvalid(rt, obj, ValidateBuiltin(rt, obj)) : ApiStatus{};
  return refuseInvalid(rt, obj, ValidateBuiltinUpdate(rt, obj, old));
}

void RecordKindControllerWrites(const ResourceType& rt, const Json* old, Json& next) {
  if (!is(rt, "apiextensions.k8s.io", "customresourcedefinitions")) return;
  // The write as the controllers found it: the same object, with the status fields they
  // own as they were before.
  Json before = next;
  bool changed = false;
  for (const char* field : {"acceptedNames", "conditions"}) {
    const Json* was = old ? NestedField(*old, {"status", field}) : nullptr;
    const Json* now = NestedField(next, {"status", field});
    if (was == nullptr && now == nullptr) continue;
    if (was != nullptr && now != nullptr && DeepEqual(*was, *now)) continue;
    changed = true;
    if (was) {
      before["status"][field] = *was;
    } else if (field == std::string_view("acceptedNames")) {
      // The typed status has them even when unset: names whose kind and plural are empty,
      // and a null list of conditions. The controllers fill these in rather than add them.
      before["status"][field] = Json{{"kind", ""}, {"plural", ""}};
    } else {
      before["status"][field] = nullptr;
    }
  }
  if (!changed) return;
  RecordUpdate(rt, &before, next, nullptr, FieldManagerRequest{"kube-apiserver", rt.APIVersion(), "status", false});
}

// False for other kinds, and for a namespace whose list is missing, not an array or empty.
bool HasKindFinalizers(const ResourceType& rt, const Json& obj) {
  if (!is(rt, "", "namespaces")) return false;
  const Json* f = NestedField(obj, {"spec", "finalizers"});
  return f != nullptr && f->is_array() && !f->empty();
}

void MarkDeleting(const ResourceType& rt, Json& obj) {
  if (is(rt, "", "namespaces")) obj["status"]["phase"] = "Terminating";
}

}  // namespace kube::sim
