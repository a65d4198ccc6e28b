/*
 * Reads and writes the owner reference that marks one object as controlled by another. Setting it
 * works on a copy of the reference list: the whole list is checked for malformed entries and a
 * rival controller, then the owner's entry is replaced or appended, and the list is stored back.
 * The owner is matched by group, kind and name throughout, so the same test decides both who is a
 * rival and which entry to replace.
 */
#include "kube/client/controller_reference.h"

namespace kube {

namespace {

std::string groupOf(const std::string& api_version) {
  auto gv = ParseGroupVersion(api_version);
  // A version that does not parse counts as the empty group, the same value the core group's "v1"
  // gives.
  return gv ? gv->group : std::string();
}

bool isController(const Json& ref) {
  const Json* controller = NestedField(ref, {"controller"});
  // A missing flag or one that is not a boolean counts as false, so get is reached only with a
  // boolean.
  return controller && controller->is_boolean() && controller->get<bool>();
}

}  // namespace

bool RefersTo(const Json& ref, const OwnerIdentity& owner) {
  // Only the groups are compared: "apps/v1" and "apps/v1beta1" name the same owner.
  return groupOf(NestedStringOr(ref, {"apiVersion"})) == groupOf(owner.apiVersion) &&
         NestedStringOr(ref, {"kind"}) == owner.kind && NestedStringOr(ref, {"name"}) == owner.name;
}

const Json* ControllerOf(const Json& object) {
  const Json* refs = NestedField(object, {"metadata", "ownerReferences"});
  if (refs == nullptr || !refs->is_array()) return nullptr;
  for (const Json& ref : *refs) {
    // The result points into the object's own tree, so it is valid only while the object lives and
    // its references are unchanged.
    if (ref.is_object() && isController(ref)) return &ref;
  }
  return nullptr;
}

Error AlreadyOwnedError(const Json& object, const Json& controllerReference) {
  return Error("Object " + GetNamespace(object) + "/" + GetName(object) + " is already owned by another " +
                   NestedStringOr(controllerReference, {"kind"}) + " controller " +
                   NestedStringOr(controllerReference, {"name"}),
               ErrorKind::AlreadyExists);
}

Status SetControllerReference(const OwnerIdentity& owner, Json& object) {
  Json refs = Json::array();
  if (const Json* existing = NestedField(object, {"metadata", "ownerReferences"})) {
    if (!existing->is_array() && !existing->is_null()) {
      return Fail("metadata.ownerReferences is not a list", ErrorKind::Invalid);
    }
    if (existing->is_array()) refs = *existing;
  }
  // Every entry is checked before one is changed, so a refusal leaves the object as it was.
  for (const Json& ref : refs) {
    if (!ref.is_object()) return Fail("metadata.ownerReferences holds an entry that is not a map", ErrorKind::Invalid);
    if (isController(ref) && !RefersTo(ref, owner)) return Fail(AlreadyOwnedError(object, ref));
  }
  // Built field by field: an initializer list of pairs copies every value twice, and this
  // runs on every reconcile.
  Json reference = Json::object();
  reference["apiVersion"] = owner.apiVersion;
  reference["kind"] = owner.kind;
  reference["name"] = owner.name;
  reference["uid"] = owner.uid;
  reference["controller"] = true;
  reference["blockOwnerDeletion"] = true;
  bool replaced = false;
  for (Json& ref : refs) {
    if (RefersTo(ref, owner)) {
      // Replacing the whole entry also refreshes the UID, which differs when the owner was deleted
      // and created again under the same name.
      ref = reference;
      replaced = true;
      break;
    }
  }
  if (!replaced) refs.push_back(std::move(reference));
  return SetNestedField(object, std::move(refs), {"metadata", "ownerReferences"});
}

}  // namespace kube
