#pragma once

#include <string>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// The owner as a controller reference names it.
struct OwnerIdentity {
  std::string apiVersion;
  std::string kind;
  std::string name;
  std::string uid;
};

// Makes owner the controlling owner of the unstructured object: a reference with the
// controller and block-owner-deletion flags set. A reference to the same owner (same group,
// kind and name; the version may differ) is replaced; other references stay. Fails with
// AlreadyExists ("Object %s/%s is already owned by another %s controller %s") when another
// owner is already marked as controller, and with Invalid when the object's references are
// not a list of maps.
Status SetControllerReference(const OwnerIdentity& owner, Json& object);

// The reference marked as controller among the object's owner references, or null.
const Json* ControllerOf(const Json& object);

// Whether a reference names the owner (same group, kind and name; any version, any UID).
bool RefersTo(const Json& reference, const OwnerIdentity& owner);

// The AlreadyExists error SetControllerReference gives when the object is controlled by
// another owner, naming that owner.
Error AlreadyOwnedError(const Json& object, const Json& controllerReference);

}  // namespace kube
