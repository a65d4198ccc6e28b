#include "controller/namespacequotapolicy/quota.h"

#include <charconv>
#include <string_view>
#include <utility>

#include "apis/domain.h"
#include "common/privileged_namespaces.h"
#include "kube/core/codec.h"
#include "kube/core/meta.h"
#include "kube/core/quantity.h"
#include "support/managed_label.h"

namespace rulewarden::namespacequotapolicy {

namespace {

const kube::GroupVersionKind expectedResourceQuotaGvk{"", "v1", "ResourceQuota"};

kube::Error unmarshalError(kube::Error cause) {
  return kube::Wrap(std::move(cause), "failed to unmarshall resource quota object");
}

// The message names the field at fault: shapeError("spec.hard", "an object") says "spec.hard must
// be an object" under the shared unmarshal text, and the inner error carries the kind Invalid.
kube::Error shapeError(const std::string& field, const std::string& expected) {
  return unmarshalError(kube::Error(field + " must be " + expected, kube::ErrorKind::Invalid));
}

// A field that is absent, null or empty: Kubernetes' semantic equality does not tell
// these apart.
bool unset(const kube::Json* value) {
  return value == nullptr || value->is_null() || ((value->is_array() || value->is_object()) && value->empty());
}

// Returns a pointer into object, valid only while object lives unchanged. A value that is no
// object, such as null, has no fields and gives nullptr, so callers need no check of their own.
const kube::Json* fieldOf(const kube::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool sameField(const kube::Json& a, const kube::Json& b, const char* name) {
  const kube::Json* x = fieldOf(a, name);
  const kube::Json* y = fieldOf(b, name);
  // Scopes absent against [] is true, absent against ["BestEffort"] is false. Returning here also
  // keeps a null pointer from being dereferenced below.
  if (unset(x) || unset(y)) return unset(x) && unset(y);
  return kube::DeepEqual(*x, *y);
}

// The spec as a ResourceQuota record holds it, checked field by field.
kube::Result<kube::Json> decodeSpec(const kube::Json& spec) {
  kube::Json out = kube::Json::object();
  if (spec.is_null()) return out;
  if (!spec.is_object()) return kube::Fail(shapeError("spec", "an object"));
  if (const kube::Json* hard = fieldOf(spec, "hard"); hard != nullptr && !hard->is_null()) {
    if (!hard->is_object()) return kube::Fail(shapeError("spec.hard", "an object"));
    for (const auto& [resource, amount] : hard->items()) {
      // Parsing only checks the amount. The copy below keeps the text as given, so "1000m" stays
      // "1000m".
      if (auto parsed = kube::Quantity::FromJson(amount); !parsed) {
        return kube::Fail(unmarshalError(kube::Wrap(std::move(parsed).error(), "spec.hard." + resource)));
      }
    }
    out["hard"] = *hard;
  }
  if (const kube::Json* scopes = fieldOf(spec, "scopes"); scopes != nullptr && !scopes->is_null()) {
    if (!scopes->is_array()) return kube::Fail(shapeError("spec.scopes", "a list of strings"));
    for (const auto& scope : *scopes) {
      if (!scope.is_string()) return kube::Fail(shapeError("spec.scopes", "a list of strings"));
    }
    out["scopes"] = *scopes;
  }
  // Only the outer shape of the selector is checked; what it contains is copied as written.
  if (const kube::Json* selector = fieldOf(spec, "scopeSelector"); selector != nullptr && !selector->is_null()) {
    if (!selector->is_object()) return kube::Fail(shapeError("spec.scopeSelector", "an object"));
    out["scopeSelector"] = *selector;
  }
  return out;
}

}  // namespace

kube::Result<kube::Json> decodeResourceQuota(const kube::RawExtension& raw) {
  if (raw.Empty()) return kube::Fail("expected RawExtension to be in serialized format");
  const kube::Json& given = raw.object;
  if (!given.is_object()) {
    return kube::Fail(shapeError("a ResourceQuota", "a JSON object, not " + std::string(given.type_name())));
  }
  kube::Json quota = kube::Json::object();
  // An absent or null apiVersion or kind is no shape error: it is left out here and fails the kind
  // check further down.
  for (const char* key : {"apiVersion", "kind"}) {
    const kube::Json* value = fieldOf(given, key);
    if (value != nullptr && !value->is_null() && !value->is_string()) {
      return kube::Fail(shapeError(key, "a string"));
    }
    if (value != nullptr && value->is_string()) quota[key] = *value;
  }
  kube::Json metadata = kube::Json::object();
  if (const kube::Json* given_meta = fieldOf(given, "metadata"); given_meta != nullptr && !given_meta->is_null()) {
    if (!given_meta->is_object()) return kube::Fail(shapeError("metadata", "an object"));
    // The typed decode serves as a test only. Its result is dropped and the metadata is kept as
    // the JSON given.
    if (auto checked = kube::Decode<kube::ObjectMeta>(*given_meta); !checked) {
      return kube::Fail(unmarshalError(kube::Wrap(std::move(checked).error(), "metadata")));
    }
    metadata = *given_meta;
  }
  const kube::Json* spec = fieldOf(given, "spec");
  quota["spec"] = KUBE_TRY(decodeSpec(spec != nullptr ? *spec : kube::Json()));

  // The kind is checked after the fields, so an object of another kind whose spec.hard is a list
  // fails with the unmarshal error, not with this one.
  if (const kube::GroupVersionKind gvk = kube::GetGVK(quota); gvk != expectedResourceQuotaGvk) {
    return kube::Fail("wrong gvk for resourceQuota: " + gvk.String());
  }
  if (!metadata.contains("annotations") || metadata["annotations"].is_null()) {
    metadata["annotations"] = kube::Json::object();
  }
  quota["metadata"] = std::move(metadata);
  // The name is read from the quota, so the metadata must have been moved in first.
  if (kube::GetName(quota).empty()) return kube::Fail("resource quota has no metadata.name");
  return quota;
}

std::vector<kube::Json> selectNamespaces(std::vector<kube::Json> namespaces) {
  std::vector<kube::Json> selected;
  selected.reserve(namespaces.size());
  for (kube::Json& ns : namespaces) {
    if (common::IsPrivilegedNamespace(kube::GetName(ns))) continue;
    // The phase says Terminating from the moment a deletion starts; a namespace that
    // accepts no new objects must neither gain a quota nor lose one.
    if (kube::NestedStringOr(ns, {"status", "phase"}) == "Terminating") continue;
    if (const kube::Json* deleted = kube::NestedField(ns, {"metadata", "deletionTimestamp"});
        deleted != nullptr && !deleted->is_null()) {
      continue;
    }
    selected.push_back(std::move(ns));
  }
  return selected;
}

bool quotaSpecsEqual(const kube::Json& a, const kube::Json& b) {
  const kube::Json* hard_a = fieldOf(a, "hard");
  const kube::Json* hard_b = fieldOf(b, "hard");
  return kube::ResourceListsEqual(hard_a != nullptr ? *hard_a : kube::Json(),
                                  hard_b != nullptr ? *hard_b : kube::Json()) &&
         sameField(a, b, "scopes") && sameField(a, b, "scopeSelector");
}

kube::OwnerIdentity policyOwner(const std::string& name, const std::string& uid) {
  return {std::string(apis::kIntentsGroup) + "/v1alpha1", "NamespaceQuotaPolicy", name, uid};
}

bool managedBy(const kube::Json& quota, const std::string& policyName) {
  // A controller reference settles the answer alone and the label is not looked at. Without one,
  // the marker names no policy, so the answer is the same for every policyName.
  if (const kube::Json* controller = kube::ControllerOf(quota)) {
    return kube::RefersTo(*controller, policyOwner(policyName, ""));
  }
  const auto labels = kube::GetLabels(quota);
  auto marker = labels.find(support::ManagedLabelKey());
  return marker != labels.end() && marker->second == support::kManagedLabelValue;
}

std::int64_t recordedGeneration(const kube::Json& quota) {
  const std::string text = kube::NestedStringOr(quota, {"metadata", "annotations", kGenerationAnnotation});
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus, so one leading plus is removed first. "+7" gives
  // 7 and "-7" gives -7, while "+-7" gives 0 because only the remaining digits start with a minus.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('-') != text.starts_with('-')) return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both tests are needed: ec reports a value too large for 64 bits, and end reports a tail, as in
  // "12x", which would otherwise read as 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

}  // namespace rulewarden::namespacequotapolicy
