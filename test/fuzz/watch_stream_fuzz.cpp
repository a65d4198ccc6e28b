// A watch response body, cut into pieces as the network may cut it, framed into events
// and decoded as the watch stream does.
#include <algorithm>

#include "fuzz/fuzz_target.h"
#include "kube/client/http_watch_stream.h"
#include "kube/client/json_framer.h"

namespace rulewarden::fuzz {

int FuzzWatchStream(const std::uint8_t* data, std::size_t size) {
  // The first byte sets the size of the pieces the body arrives in.
  const Choice choice = Choose(data, size, 256);
  const std::size_t piece = choice.index + 1;
  std::string_view body = choice.rest;
  // A small bound, so that inputs reach the refusal of objects past it.
  kube::JsonFramer framer(4096);
  while (true) {
    auto framed = framer.Next();
    if (!framed) return 0;  // the stream ends at its first fault
    if (*framed) {
      const std::string& text = **framed;
      FUZZ_CHECK(!text.empty() && text.front() == '{' && text.size() <= 4096);
      auto event = kube::DecodeWatchEvent(text);
      if (!event) return 0;
      FUZZ_CHECK(!event->type.empty() && event->object.is_object());
      continue;
    }
    if (body.empty()) break;
    const std::size_t n = std::min(piece, body.size());
    framer.Append(body.substr(0, n));
    body.remove_prefix(n);
  }
  (void)framer.HasPartial();
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzWatchStream)
