#include "kube/cache/list_watcher.h"

namespace kube {

namespace {

class ClientListerWatcher : public ListerWatcher {
 public:
  ClientListerWatcher(Client& client, GroupVersionKind gvk) : client_(client), gvk_(std::move(gvk)) {}

  Result<ListResult> List(const Context& ctx, const ListOptions& opts) override {
    Json list;
    SetGVK(list, {gvk_.group, gvk_.version, gvk_.kind + "List"});
    KUBE_TRY_VOID(client_.List(ctx, list, opts));
    ListResult out;
    out.resourceVersion = NestedStringOr(list, {"metadata", "resourceVersion"});
    if (auto it = list.find("items"); it != list.end() && it->is_array()) {
      out.items.reserve(it->size());
      for (auto& item : *it) out.items.push_back(std::move(item));
    }
    return out;
  }

  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const WatchOptions& opts) override {
    return client_.Watch(ctx, gvk_, opts);
  }

 private:
  Client& client_;
  GroupVersionKind gvk_;
};

}  // namespace

std::unique_ptr<ListerWatcher> NewClientListerWatcher(Client& client, GroupVersionKind gvk) {
  return std::make_unique<ClientListerWatcher>(client, std::move(gvk));
}

}  // namespace kube
