#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/core/json.h"

namespace kube::sim {

// The order a strategic merge gives a merged list. Items the patch (or its
// $setElementOrder list) names keep the patch's order; items only the server has keep the
// live list's order and are slotted in among the patch's items where the live list had
// them. So a new item the patch names goes before the server's items it is not ordered
// against, as on a real server.
//
// merged: the merged list; patchOrder: the list whose items count as the patch's;
// serverOrder: the live list. mergeKey is empty for lists of primitives.
std::vector<Json> OrderMergedList(const std::vector<Json>& merged, const std::vector<Json>& patchOrder,
                                  const std::vector<Json>& serverOrder, std::string_view mergeKey);

// The identity of a list item: its merge key's value for maps, the value itself otherwise.
// Items without the key have none (empty).
std::string ItemIdentity(const Json& item, std::string_view mergeKey);

}  // namespace kube::sim
