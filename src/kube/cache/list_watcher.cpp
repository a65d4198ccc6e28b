#include "kube/cache/list_watcher.h"

namespace kube {

namespace {

class ClientListerWatcher : public ListerWatcher {
 public:
  ClientListerWatcher(Client& client, GroupVersionKind gvk) : client_(client), gvk_(std::move(gvk)) {}

  Result<ListResult> List(const Context& ctx, const ListOptions& opts, ListConsumer& consumer) override {
    ListOptions page_opts = opts;
    page_opts.single_page = true;
    while (true) {
      Json page;
      SetGVK(page, {gvk_.group, gvk_.version, gvk_.kind + "List"});
      auto listed = client_.List(ctx, page, page_opts);
      // A continue token can expire between pages; like client-go's pager, start over with
      // one full list rather than fail.
      if (!listed && IsGone(listed.error()) && !page_opts.continue_token.empty()) {
        consumer.Restart();
        page_opts = opts;
        page_opts.single_page = true;
        page_opts.limit = 0;
        continue;
      }
      KUBE_TRY_VOID(listed);
      if (auto it = page.find("items"); it != page.end() && it->is_array()) {
        for (auto& item : *it) consumer.Item(std::move(item));
      }
      page_opts.continue_token = NestedStringOr(page, {"metadata", "continue"});
      if (page_opts.continue_token.empty()) {
        return ListResult{NestedStringOr(page, {"metadata", "resourceVersion"})};
      }
    }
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
