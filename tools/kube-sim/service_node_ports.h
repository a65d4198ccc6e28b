#pragma once

#include <vector>

#include "api_error.h"
#include "kube/core/json.h"
#include "node_port_allocator.h"

namespace kube::sim {

// What the Service registry does with node ports before validating a Service: on update it
// drops the ports of a Service that no longer needs them and keeps those a client left out;
// then it gives every port of a NodePort or LoadBalancer Service a node port (unless a
// LoadBalancer opted out) and a LoadBalancer with externalTrafficPolicy Local its
// healthCheckNodePort. old is null on create. Returns the causes of a refusal (an empty
// reason meaning an internal error); nothing is reserved until Commit.
std::vector<FieldCause> AssignServiceNodePorts(NodePortAllocator& alloc, Json& svc, const Json* old);

// Takes the node ports a stored Service now holds and frees those old held and it no longer
// does. Either may be null (create, removal).
void CommitServiceNodePorts(NodePortAllocator& alloc, const Json* svc, const Json* old);

}  // namespace kube::sim
