#pragma once

#include <memory>

#include "kube/client/client.h"
#include "kube/client/http_transport.h"
#include "kube/client/json_framer.h"

namespace kube {

// One framed watch event: its type and object, or the API's error for an ERROR event, or
// a Transport error when the text is no event.
Result<WatchEvent> DecodeWatchEvent(std::string_view text);

// Watch events decoded from a streaming response body.
class HttpWatchStream : public WatchStream {
 public:
  explicit HttpWatchStream(std::unique_ptr<HttpStream> body) : body_(std::move(body)) {}

  Result<std::optional<WatchEvent>> Next(const Context& ctx) override;

 private:
  std::unique_ptr<HttpStream> body_;
  JsonFramer framer_;
  bool ended_ = false;
};

}  // namespace kube
