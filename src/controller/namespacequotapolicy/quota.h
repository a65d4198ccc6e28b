#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kube/client/controller_reference.h"
#include "kube/core/json.h"
#include "kube/core/raw_extension.h"
#include "kube/core/result.h"

// The ResourceQuota a NamespaceQuotaPolicy carries, and the rules for where it goes and
// when a live quota already says what it says.
namespace rulewarden::namespacequotapolicy {

// The plain annotation recording the policy generation that last wrote a quota's spec.
inline constexpr char kGenerationAnnotation[] = "ns-quota-generation";

// The embedded quota as an unstructured ResourceQuota: its apiVersion, kind and metadata
// as given (with an annotation map, empty when it had none) and the spec fields a
// ResourceQuota has (hard, scopes, scopeSelector); anything else is dropped. Fails with
// "expected RawExtension to be in serialized format" when empty, with an error wrapped as
// "failed to unmarshall resource quota object" when it is no ResourceQuota in shape (an
// amount that is no quantity among them), and with "wrong gvk for resourceQuota: …" when
// it is of another kind.
kube::Result<kube::Json> decodeResourceQuota(const kube::RawExtension& raw);

// The namespaces a policy may write to, in their order: neither privileged nor being
// deleted. The selector is not applied: a namespace it no longer picks must lose its quota.
std::vector<kube::Json> selectNamespaces(std::vector<kube::Json> namespaces);

// Whether two quota specs ask for the same thing: hard limits equal as quantities (a spec
// the API server rewrote in canonical form equals the one written), scopes and scope
// selector equal, an absent field equal to an empty one.
bool quotaSpecsEqual(const kube::Json& a, const kube::Json& b);

// The policy of this name as the controlling owner of its quotas.
kube::OwnerIdentity policyOwner(const std::string& name, const std::string& uid);

// Whether the live quota is one the policy of this name made: controlled by it, or, with
// no controller at all, carrying the managed-object marker (quotas written before owner
// references were set). Only such a quota is ever deleted or released for the policy.
bool managedBy(const kube::Json& quota, const std::string& policyName);

// The generation recorded on a quota; 0 when absent or not a base-10 64-bit integer.
std::int64_t recordedGeneration(const kube::Json& quota);

}  // namespace rulewarden::namespacequotapolicy
