#pragma once

#include <string_view>
#include <vector>

#include "kube/cache/informer_lease.h"
#include "kube/cache/own_writes.h"
#include "kube/core/context.h"
#include "kube/core/result.h"

namespace kube {

// Reads of one kind's informer with a client's own writes laid over them (see OwnWrites):
// an object created or updated shows as the server answered, one deleted is missing, each
// only where the read would take it in (its namespace, the list's filter, the index value).
// Results keep key order. While nothing is kept they cost what the lease's own reads cost.

// A missing object (or one this client deleted) is NotFound in the lease's words.
Result<CachedPtr> GetWithOwnWrites(const Context& ctx, OwnWrites& writes, const InformerLease& lease,
                                   const NamespacedName& key);
Result<std::vector<CachedPtr>> ListWithOwnWrites(const Context& ctx, OwnWrites& writes, const InformerLease& lease,
                                                 std::string_view namespace_, const Store::Filter& filter);
Result<std::vector<KeyedObject>> ListByIndexWithOwnWrites(const Context& ctx, OwnWrites& writes,
                                                          const InformerLease& lease, std::string_view index,
                                                          std::string_view value);

}  // namespace kube
