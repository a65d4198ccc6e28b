#pragma once

#include <functional>

#include "kube/client/client_options.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// Asks the server for one page of a list with exactly these options.
using PageFetcher = std::function<Result<Json>(const ListOptions& page)>;
// Takes a page as it arrives (its items may be moved out); the last page is returned whole.
using PageConsumer = std::function<void(Json& page)>;

// Fetches the pages of a list from options.continue_token on, or only the first one with
// options.single_page, handing each to on_page; returns the last page. A continue token
// the pager followed itself can expire between pages: like client-go's pager it then calls
// on_restart (drop what was taken) and lists again in one page rather than fail.
Result<Json> ListPages(const ListOptions& options, const PageFetcher& fetch, const PageConsumer& on_page,
                       const std::function<void()>& on_restart);

}  // namespace kube
