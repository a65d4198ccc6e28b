#pragma once

#include <string>

#include "kube/client/discovery.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::policydefinition {

// The intent's object text as an unstructured object, or an error wrapped as "failed to
// unmarshal desiredPolicyDef into unstructured".
kube::Result<kube::Json> decodeDefinition(const std::string& text);

// Whether an object of this kind is left out on this server: PodSecurityPolicies are not
// installed on servers from v1.25 on, which no longer serve them.
bool skippedOnServer(const kube::Json& obj, const kube::VersionInfo* server_version);

// Whether a server's git version (such as "v1.27.4-gke.100") is v1.25 or later. Major and
// minor are compared as numbers; a text without them is compared with "v1.25" byte by byte.
bool atLeastV125(const std::string& git_version);

}  // namespace rulewarden::policydefinition
