/*
 * Serves list and watch of one kind through a Client: List feeds the items of each page to the
 * consumer and returns the list's resource version, while Watch goes straight to the client.
 */
#include "kube/cache/list_watcher.h"

#include "kube/client/pager.h"

namespace kube {

namespace {

class ClientListerWatcher : public ListerWatcher {
 public:
  ClientListerWatcher(Client& client, GroupVersionKind gvk) : client_(client), gvk_(std::move(gvk)) {}

  Result<ListResult> List(const Context& ctx, const ListOptions& opts, ListConsumer& consumer) override {
    auto fetch = [&](const ListOptions& page_opts) -> Result<Json> {
      Json page;
      SetGVK(page, ListKindOf(gvk_));
      KUBE_TRY_VOID(client_.List(ctx, page, page_opts));
      return page;
    };
    Json last = KUBE_TRY(ListPages(
        opts, fetch,
        [&](Json& page) {
          // A page whose "items" is absent or not an array, such as null, hands over nothing and
          // is no error.
          if (auto it = page.find("items"); it != page.end() && it->is_array()) {
            // Items are moved out of the page, so nothing after this callback may read them there.
            for (auto& item : *it) consumer.Item(std::move(item));
          }
        },
        [&] { consumer.Restart(); }));
    return ListResult{NestedStringOr(last, {"metadata", "resourceVersion"})};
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
