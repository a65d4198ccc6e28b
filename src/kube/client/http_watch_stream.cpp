/*
 * Turns a streaming response body into watch events. Next first asks the framer for a complete
 * object and decodes it, reading more of the body only when none is ready. Each failure and the
 * body's end set ended_, after which Next returns nullopt without touching the body again.
 */
#include "kube/client/http_watch_stream.h"

#include "kube/client/status_error.h"

namespace kube {

Result<WatchEvent> DecodeWatchEvent(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Wrap(Error(parsed.error().Message(), ErrorKind::Transport), "decoding watch event"));
  WatchEvent event;
  event.type = NestedStringOr(*parsed, {"type"});
  if (auto* object = NestedField(*parsed, {"object"})) event.object = std::move(*object);
  // Tested before the shape check below, so an ERROR event reports its status as the error even
  // when its object is malformed.
  if (event.type == "ERROR") return Fail(ErrorFromStatus(event.object));
  if (event.type.empty() || !event.object.is_object()) {
    return Fail("watch event without a type or an object", ErrorKind::Transport);
  }
  return event;
}

Result<std::optional<WatchEvent>> HttpWatchStream::Next(const Context& ctx) {
  while (!ended_) {
    auto framed = framer_.Next();
    if (!framed) {
      ended_ = true;
      return Fail(Error(framed.error().Message(), ErrorKind::Transport));
    }
    if (*framed) {
      auto event = DecodeWatchEvent(**framed);
      if (!event) {
        ended_ = true;
        return Fail(std::move(event).error());
      }
      return std::optional<WatchEvent>(std::move(*event));
    }
    auto piece = body_->Read(ctx);
    if (!piece) {
      ended_ = true;
      return Fail(piece.error());
    }
    if (!*piece) {
      ended_ = true;
      // White space after the last object is no partial event, so a trailing newline still counts
      // as a normal end.
      if (framer_.HasPartial()) return Fail("watch stream ended in the middle of an event", ErrorKind::Transport);
      break;
    }
    framer_.Append(**piece);
  }
  return std::optional<WatchEvent>();
}

}  // namespace kube
