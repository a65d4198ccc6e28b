#pragma once

#include <vector>

#include "api_error.h"
#include "cluster_ip_allocator.h"
#include "kube/core/json.h"

namespace kube::sim {

// What the Service registry does with a Service's addresses before validating it: on
// update it keeps the cluster IPs a client left out and drops those of a Service turned
// ExternalName; then it fills clusterIP, clusterIPs, ipFamilies and ipFamilyPolicy
// (allocating an address unless the client chose one, or None). old is null on create.
// Returns the causes of a refusal; nothing is reserved until Commit.
std::vector<FieldCause> AssignServiceAddresses(ClusterIPAllocator& alloc, Json& svc, const Json* old);

// Takes the addresses a stored Service now holds and frees those old held and it no
// longer does. Either may be null (create, removal).
void CommitServiceAddresses(ClusterIPAllocator& alloc, const Json* svc, const Json* old);

}  // namespace kube::sim
