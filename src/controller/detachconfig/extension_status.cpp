/*
 * Finds an extension by exact name in a DetachConfig's spec or status with a linear scan. Writing
 * replaces the first entry of that name in place or appends one, so a write never adds a second
 * entry for a name.
 */
#include "controller/detachconfig/extension_status.h"

#include <algorithm>

namespace rulewarden::detachconfig {

namespace v1alpha1 = intents::v1alpha1;

bool NamesExtension(const v1alpha1::DetachConfigSpec& spec, std::string_view name) {
  return std::ranges::any_of(spec.Extensions, [&](const v1alpha1::Extension& e) { return e.Name == name; });
}

const v1alpha1::ExtensionStatus* FindExtensionStatus(const v1alpha1::DetachConfigStatus& status,
                                                     std::string_view name) {
  auto it = std::ranges::find(status.ExtensionStatuses, name, &v1alpha1::ExtensionStatus::Name);
  // The pointer aims into the status list itself, so a later append to that list can leave it
  // dangling.
  return it == status.ExtensionStatuses.end() ? nullptr : &*it;
}

bool SetExtensionStatus(v1alpha1::DetachConfigStatus& status, const v1alpha1::ExtensionStatus& entry) {
  auto it = std::ranges::find(status.ExtensionStatuses, entry.Name, &v1alpha1::ExtensionStatus::Name);
  if (it == status.ExtensionStatuses.end()) {
    status.ExtensionStatuses.push_back(entry);
    return true;
  }
  if (*it == entry) return false;
  *it = entry;
  return true;
}

}  // namespace rulewarden::detachconfig
