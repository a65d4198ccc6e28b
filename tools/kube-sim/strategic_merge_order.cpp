#include "strategic_merge_order.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace kube::sim {

namespace {

constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

// Position of each identity in a list, first occurrence winning as in a linear search.
class Positions {
 public:
  Positions(const std::vector<Json>& list, std::string_view mergeKey) {
    for (std::size_t i = 0; i < list.size(); ++i) at_.try_emplace(ItemIdentity(list[i], mergeKey), i);
  }
  std::size_t Of(const std::string& identity) const {
    auto it = at_.find(identity);
    return it == at_.end() ? kAbsent : it->second;
  }

 private:
  std::unordered_map<std::string, std::size_t> at_;
};

struct Item {
  Json value;
  std::string identity;
};

// Stable sort by position in `order`; items it lacks keep their relative order at the end.
void sortBy(std::vector<Item>& items, const Positions& order) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return order.Of(a.identity) < order.Of(b.identity); });
}

}  // namespace

std::string ItemIdentity(const Json& item, std::string_view mergeKey) {
  if (mergeKey.empty()) return DumpJson(item);
  if (!item.is_object()) return {};
  auto it = item.find(std::string(mergeKey));
  return it == item.end() ? std::string() : DumpJson(*it);
}

std::vector<Json> OrderMergedList(const std::vector<Json>& merged, const std::vector<Json>& patchOrder,
                                  const std::vector<Json>& serverOrder, std::string_view mergeKey) {
  const Positions inPatch(patchOrder, mergeKey);
  const Positions inServer(serverOrder, mergeKey);
  std::vector<Item> patchItems;
  std::vector<Item> serverOnly;
  for (const auto& v : merged) {
    Item item{v, ItemIdentity(v, mergeKey)};
    (inPatch.Of(item.identity) != kAbsent ? patchItems : serverOnly).push_back(std::move(item));
  }
  sortBy(patchItems, inPatch);
  sortBy(serverOnly, inServer);

  // Interleave: a server-only item goes before the next patch item only when the live list
  // had it before that item; when either is missing from the live list the patch item goes
  // first.
  std::vector<Json> out;
  out.reserve(merged.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < serverOnly.size() || j < patchItems.size()) {
    bool takeServer = j >= patchItems.size();
    if (!takeServer && i < serverOnly.size()) {
      const std::size_t l = inServer.Of(serverOnly[i].identity);
      const std::size_t r = inServer.Of(patchItems[j].identity);
      takeServer = l != kAbsent && r != kAbsent && l < r;
    }
    out.push_back(std::move(takeServer ? serverOnly[i++].value : patchItems[j++].value));
  }
  return out;
}

}  // namespace kube::sim
