/*
 * Walks a paged list by feeding each page's metadata.continue into the next fetch, until the token
 * is empty or the caller wanted a single page.
 */
#include "kube/client/pager.h"

namespace kube {

Result<Json> ListPages(const ListOptions& options, const PageFetcher& fetch, const PageConsumer& on_page,
                       const std::function<void()>& on_restart) {
  ListOptions page_opts = options;
  page_opts.single_page = true;
  while (true) {
    auto page = fetch(page_opts);
    // An expired token that the caller supplied is reported as an error, because a restart would
    // ignore the position it asked for.
    const bool followed_own_token =
        !page_opts.continue_token.empty() && page_opts.continue_token != options.continue_token;
    if (!page && IsGone(page.error()) && followed_own_token) {
      on_restart();
      page_opts = options;
      page_opts.single_page = true;
      // With the token cleared, a second Gone is returned instead of restarting again.
      page_opts.continue_token.clear();
      page_opts.limit = 0;
      continue;
    }
    if (!page) return Fail(page.error());
    on_page(*page);
    // Read after on_page, so the consumer must leave the page's metadata in place.
    page_opts.continue_token = NestedStringOr(*page, {"metadata", "continue"});
    if (page_opts.continue_token.empty() || options.single_page) return std::move(*page);
  }
}

}  // namespace kube
