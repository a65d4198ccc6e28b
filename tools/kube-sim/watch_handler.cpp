#include "api_server.h"

// Watch requests: a stream of events per watcher, ended by the timeout, the server, or
// the client going away.

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <httplib.h>

#include "client_connection.h"
#include "http_exchange.h"
#include "table_response.h"

namespace kube::sim {

using Clock = std::chrono::steady_clock;

namespace {

// When a watch asking for bookmarks gets its next one, as the watch cache times them: every
// interval, and once two seconds before the watch times out, so that a client resuming
// after the timeout starts from as recent a version as can be. None once that is past.
Clock::time_point nextBookmark(Clock::time_point now, Clock::time_point deadline, std::chrono::seconds interval) {
  const auto beforeTimeout = deadline - std::chrono::seconds(2);
  const auto next = std::min(now + interval, beforeTimeout);
  return next < now ? Clock::time_point::max() : next;
}

}  // namespace

void ApiServer::handleWatch(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                            const RequestInfo& info) {
  if (auto e = ValidateListOptions(req, true)) return SendError(res, *e);
  auto sel = SelectorsOf(req, rt, info.ns);
  if (!sel) return SendError(res, sel.error());
  WatchQuery q;
  q.selectors = std::move(*sel);
  q.resourceVersion = Param(req, "resourceVersion");
  q.allowBookmarks = OptionFlag(req, "allowWatchBookmarks");
  if (req.has_param("sendInitialEvents")) q.sendInitialEvents = OptionFlag(req, "sendInitialEvents");
  auto table = NegotiateTable(req.get_header_value("Accept"), Param(req, "includeObject"));
  if (!table) return SendError(res, table.error());
  WatchLagHook lag{rt.plural, req.get_header_value("User-Agent"),
                   [this](const std::string& resource, const std::string& userAgent) {
                     return admin_.WatchLag(resource, userAgent);
                   }};
  auto watcher = store_.Watch(rt, q, std::move(lag));
  if (!watcher) return SendError(res, watcher.error());

  struct Stream {
    WatcherPtr watcher;
    Clock::time_point deadline;
    Clock::time_point nextBookmark;
    std::optional<int> socket;
    std::optional<TableRequest> table;  // events go out as one-row Tables
    TablePrinter printer;
    bool headersSent = false;
  };
  auto stream = std::make_shared<Stream>();
  stream->watcher = *watcher;
  stream->socket = ConnectionSocketOf(req);
  if (*table) {
    stream->table = **table;
    stream->printer = PrinterFor(rt);
  }
  auto timeout = std::chrono::seconds(0);
  if (auto t = Param(req, "timeoutSeconds"); !t.empty()) {
    try {
      timeout = std::chrono::seconds(std::stoll(t));
    } catch (const std::exception&) {
      store_.StopWatch(stream->watcher);
      return SendError(res, BadRequest(fmt::format("invalid timeoutSeconds \"{}\"", t)));
    }
  }
  if (timeout.count() <= 0) {
    // As --min-request-timeout: a random length between 30 and 60 minutes.
    thread_local std::mt19937 gen{std::random_device{}()};
    timeout = std::chrono::seconds(std::uniform_int_distribution<int>(1800, 3600)(gen));
  }
  stream->deadline = Clock::now() + timeout;
  auto interval = options_.bookmarkInterval.count() > 0 ? options_.bookmarkInterval : std::chrono::seconds(60);
  stream->nextBookmark = nextBookmark(Clock::now(), stream->deadline, interval);
  res.status = 200;
  res.set_header("Cache-Control", "no-cache, private");
  // A content type with a parameter keeps the HTTP library from gzipping the stream, which
  // would hold events back; clients parse the media type and ignore the parameter.
  res.set_chunked_content_provider(
      "application/json;stream=watch",
      [this, stream, interval](size_t, httplib::DataSink& sink) {
        if (stopping_) {
          sink.done();
          return true;
        }
        // A client that went away frees its connection and watcher now, not at the next
        // event or the timeout.
        if (stream->socket && ClientHasGone(*stream->socket)) return false;
        auto wait = std::chrono::milliseconds(200);
        auto lines = stream->watcher->Take(wait);
        for (auto& line : lines) {
          if (stream->table) {
            bool headers = !stream->headersSent;
            std::string row = TableWatchLine(line, stream->printer, *stream->table, TableClock::now(), headers);
            stream->headersSent = stream->headersSent || row != line;  // bookmarks and errors pass unchanged
            line = std::move(row);
          }
          if (!sink.write(line.data(), line.size())) return false;
        }
        auto now = Clock::now();
        if ((lines.empty() && stream->watcher->Closed()) || now >= stream->deadline) {
          sink.done();
          return true;
        }
        if (stream->watcher->Bookmarks() && now >= stream->nextBookmark) {
          store_.Bookmark(stream->watcher);
          stream->nextBookmark = nextBookmark(now, stream->deadline, interval);
        }
        return true;
      },
      [this, stream](bool) { store_.StopWatch(stream->watcher); });
}

}  // namespace kube::sim
