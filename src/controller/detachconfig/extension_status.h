#pragma once

#include <string_view>

#include "apis/intents/v1alpha1/detachconfig_types.h"

// How a DetachConfig addresses one extension and records its outcome. Each extension owns
// exactly one entry of the status list; entries of other extensions are never changed.
namespace rulewarden::detachconfig {

// Whether the spec's extension list names the extension, exactly.
bool NamesExtension(const intents::v1alpha1::DetachConfigSpec& spec, std::string_view name);

// The first status entry of the extension; null when there is none.
const intents::v1alpha1::ExtensionStatus* FindExtensionStatus(const intents::v1alpha1::DetachConfigStatus& status,
                                                              std::string_view name);

// Makes the first entry of entry.Name equal to entry, appending it when there is none.
// Every other entry stays as it is. False when the status already held that entry.
bool SetExtensionStatus(intents::v1alpha1::DetachConfigStatus& status, const intents::v1alpha1::ExtensionStatus& entry);

}  // namespace rulewarden::detachconfig
