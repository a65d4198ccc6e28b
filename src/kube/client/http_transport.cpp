#include "kube/client/http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include "kube/core/thread_annotations.h"

namespace kube {

namespace internal {

// One easy handle bound to its own multi handle. Connections live in the multi handle's
// cache, so keeping the pair together is what makes keep-alive reuse work; the multi
// handle also gives curl_multi_poll and curl_multi_wakeup for prompt cancellation.
struct CurlSlot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();

  CurlSlot() = default;
  CurlSlot(const CurlSlot&) = delete;
  CurlSlot& operator=(const CurlSlot&) = delete;
  ~CurlSlot() {
    // The easy handle goes first, since it may still refer to its multi handle. Both cleanup calls
    // accept null, so a half-built slot is fine.
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

class CurlPool {
 public:
  std::shared_ptr<CurlSlot> Acquire() {
    {
      MutexLock lock(mu_);
      if (!idle_.empty()) {
        auto slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    auto slot = std::make_shared<CurlSlot>();
    if (slot->multi == nullptr || slot->easy == nullptr) return nullptr;
    return slot;
  }

  void Release(std::shared_ptr<CurlSlot> slot) {
    MutexLock lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(slot));
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  Mutex mu_;
  std::vector<std::shared_ptr<CurlSlot>> idle_ KUBE_GUARDED_BY(mu_);
};

}  // namespace internal

namespace {

void globalInit() {
  // curl's global setup must happen once, before handles are used on several threads.
  // HttpTransport's constructor calls this.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

constexpr const char* kShutDown = "the client is shut down";

// "1.5s", "30s": durations as Go prints them, for error texts.
std::string seconds(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return fmt::format("{:g}s", static_cast<double>(ms) / 1000.0);
}

// curl (7.88) sets the keep-alive idle time and interval but not the probe count, which
// otherwise is the system's (9, often): without it a dead peer takes minutes to notice.
int setKeepAliveProbes(void* probes, curl_socket_t fd, curlsocktype purpose) {
  // The callback sets the option only on sockets for outgoing IP connections. A count of zero or
  // less leaves the system's value, and a failing setsockopt does not stop the request.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int count = *static_cast<const int*>(probes);
  if (count > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  return CURL_SOCKOPT_OK;
}

}  // namespace

// All that one transfer needs. curl holds raw pointers into this object, such as the error buffer,
// the probe count and the request body, so it must stay at one address until the handle is
// detached; hence it lives behind a unique_ptr. Sharing ownership of the pool lets a stream
// outlive its transport.
struct HttpStream::State {
  std::shared_ptr<internal::CurlPool> pool;
  std::shared_ptr<internal::CurlSlot> slot;
  Context lifetime = Context::Background();
  int keep_alive_probes = 0;
  HttpRequest request;
  curl_slist* header_list = nullptr;
  std::string connect_to;
  curl_slist* connect_to_list = nullptr;
  // Set once the easy handle is in the multi handle, so that the destructor detaches only what was
  // attached.
  bool attached = false;

  int status = 0;
  std::map<std::string, std::string> headers;
  bool headers_done = false;
  // Body bytes received but not yet taken by Read or ReadAll.
  std::string pending;
  // The transfer has ended, well or badly; result tells which.
  bool finished = false;
  CURLcode result = CURLE_OK;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Silence is measured from the last bytes received, or sent: a large request body that
  // is still going out is progress too.
  Clock::duration idle_timeout = Clock::duration::zero();
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;

  ~State() {
    // The handle is detached before it is reset or pooled, because the next user will add it to
    // the same multi handle again.
    if (attached) curl_multi_remove_handle(slot->multi, slot->easy);
    if (slot) {
      // Nothing of this request may stay on the handle for the next one.
      curl_easy_reset(slot->easy);
      pool->Release(std::move(slot));
    }
    // curl does not copy these lists, so they are freed only after the handle has let go of them.
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to_list);
  }

  // curl calls this once per complete header line, status lines included.
  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    self->last_activity = Clock::now();
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      auto space = line.find(' ');
      // In "HTTP/1.1 404 Not Found" the space is at index 8 and the three characters after it give
      // 404.
      self->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      // One request can bring several header blocks, for instance an interim 100 before the final
      // answer. Each status line starts afresh, so only the last block's headers remain.
      self->headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      // A blank line ends a block, but a 1xx block is only interim and must not make Open return.
      if (self->status >= 200) self->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Names are stored in lower case because HTTP compares them without regard to case. If a
      // name repeats, the last value wins.
      self->headers[lowered(std::string(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<State*>(user);
    self->last_activity = Clock::now();
    self->pending.append(data, size * count);
    return size * count;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<State*>(user);
    // curl also calls this when nothing has moved, so only a growing upload count is taken as
    // activity.
    if (ulnow > self->uploaded) {
      self->uploaded = ulnow;
      self->last_activity = Clock::now();
    }
    return 0;
  }

  Error transferError(std::string text, ErrorKind kind = ErrorKind::Transport) const {
    return Wrap(Error(std::move(text), kind), request.method + " \"" + request.url + "\"");
  }

  Error curlError() const {
    // The buffer usually holds more detail than the generic text for the code, but curl may leave
    // it empty.
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result);
    return transferError(text);
  }

  // Drives the transfer until done() holds, the transfer ends, ctx is done, the
  // transport's lifetime ends, or the peer has been silent for longer than the idle limit.
  template <class Pred>
  kube::Status pump(const Context& ctx, Pred done) {
    // The callbacks hold their own reference to the slot, so the multi handle exists for as long
    // as they do. curl_multi_wakeup is the call that may come from another thread while this one
    // polls. A wakeup that arrives just before the poll makes the poll return at once, so a
    // cancellation in that gap is not missed.
    auto wake_slot = slot;
    auto registration = ctx.OnCancel([wake_slot] { curl_multi_wakeup(wake_slot->multi); });
    auto shutdown = lifetime.OnCancel([wake_slot] { curl_multi_wakeup(wake_slot->multi); });
    while (true) {
      // Looked at before cancellation, so that data already buffered, or a finished transfer, is
      // still delivered. Success here means only that pumping stopped; callers must check result
      // for a failed transfer.
      if (done() || finished) return {};
      if (lifetime.Done()) return Fail(transferError(kShutDown, ErrorKind::Canceled));
      if (auto err = ctx.Err()) return Fail(transferError(err->Message(), err->Kind()));
      int running = 0;
      // Runs before the silence check, so bytes that arrived while the caller was busy between
      // reads refresh last_activity first.
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) return Fail(transferError(curl_multi_strerror(mc)));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot->easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (done() || finished) return {};
      // The wait is the shortest of the context's remaining time, one second and what is left of
      // the idle limit. With a limit of 30 s and 29.6 s of silence, the poll lasts at most 400 ms.
      auto wait = std::min<Clock::duration>(ctx.Remaining(), std::chrono::seconds(1));
      if (idle_timeout > Clock::duration::zero()) {
        auto silent = Clock::now() - last_activity;
        if (silent >= idle_timeout) {
          return Fail(transferError("no data received for " + seconds(silent) +
                                    ": the server or the connection is not responding"));
        }
        wait = std::min(wait, idle_timeout - silent);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
      // Round up so that a deadline less than a millisecond away is not a busy loop.
      if (ms == 0 && wait > Clock::duration::zero()) ms = 1;
      mc = curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(ms), nullptr);
      if (mc != CURLM_OK) return Fail(transferError(curl_multi_strerror(mc)));
    }
  }
};

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Dropping a stream before its body ends is allowed: State's destructor takes the unfinished
// transfer off the handle.
HttpStream::~HttpStream() = default;

int HttpStream::Status() const { return state_->status; }

std::string HttpStream::Header(const std::string& lower_name) const {
  // Keys are stored in lower case, so a name with capitals finds nothing. A missing header and an
  // empty one both give an empty string.
  auto it = state_->headers.find(lower_name);
  return it == state_->headers.end() ? std::string() : it->second;
}

const std::map<std::string, std::string>& HttpStream::Headers() const { return state_->headers; }

// Takes effect at the next Open or read that pumps. Zero turns the check off.
void HttpStream::SetIdleTimeout(Clock::duration limit) { state_->idle_timeout = limit; }

// Returns what has arrived so far, with no regard to line or message boundaries. An empty optional
// marks the regular end of the body.
Result<std::optional<std::string>> HttpStream::Read(const Context& ctx) {
  KUBE_TRY_VOID(state_->pump(ctx, [this] { return !state_->pending.empty(); }));
  // Buffered bytes are handed out before any transfer error, so a body that breaks off is still
  // delivered up to the break; the next call reports the error.
  if (!state_->pending.empty()) {
    std::string piece;
    piece.swap(state_->pending);
    return std::optional<std::string>(std::move(piece));
  }
  if (state_->result != CURLE_OK) return Fail(state_->curlError());
  return std::optional<std::string>();
}

Result<std::string> HttpStream::ReadAll(const Context& ctx) {
  // The predicate never holds, so this runs until the transfer ends or pump fails. If it fails,
  // the partial body is not returned.
  KUBE_TRY_VOID(state_->pump(ctx, [] { return false; }));
  if (state_->result != CURLE_OK) return Fail(state_->curlError());
  std::string body;
  body.swap(state_->pending);
  return body;
}

HttpTransport::HttpTransport(TransportSettings settings)
    : settings_(std::move(settings)), pool_(std::make_shared<internal::CurlPool>()) {
  globalInit();
}

HttpTransport::~HttpTransport() = default;

// Prepares a request and attaches it, but sends nothing yet. On an early return after the slot is
// acquired, State's destructor gives the slot back and frees the lists.
Result<std::unique_ptr<HttpStream>> HttpTransport::start(const Context& ctx, HttpRequest request) {
  std::string what = request.method + " \"" + request.url + "\"";
  if (settings_.lifetime.Done()) return Fail(Wrap(Error(kShutDown, ErrorKind::Canceled), what));
  if (auto err = ctx.Err()) return Fail(Wrap(*err, what));
  auto state = std::make_unique<HttpStream::State>();
  state->pool = pool_;
  state->slot = pool_->Acquire();
  if (!state->slot) return Fail("cannot create a curl handle", ErrorKind::Transport);
  // The request moves into State because curl reads the body from there during the transfer; req
  // refers to that copy.
  state->request = std::move(request);
  state->lifetime = settings_.lifetime;
  state->keep_alive_probes = settings_.health.keep_alive_probes;
  state->idle_timeout = settings_.health.idle_timeout;
  const HttpRequest& req = state->request;
  CURL* easy = state->slot->easy;

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Stops curl from using signals for its timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings_.health.keep_alive_idle.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings_.health.keep_alive_interval.count()));
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &setKeepAliveProbes);
  // The callback reads this pointer when a socket is opened, later than this function, so it must
  // point into State and not at a local.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &state->keep_alive_probes);
  // Despite its name, this turns the progress callback on; without it, uploads would not count as
  // activity.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpStream::State::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpStream::State::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpStream::State::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get());
  if (!settings_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());

  // insecure takes precedence: any CA data is then not loaded. With neither set, curl's default
  // trust store applies.
  if (settings_.insecure) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!settings_.ca_data.empty()) {
    curl_blob ca{settings_.ca_data.data(), settings_.ca_data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  }
  // A client certificate is presented only if its key is there as well. CURL_BLOB_COPY makes curl
  // keep its own copy, so the blob structs can be locals.
  if (!req.cert_data.empty() && !req.key_data.empty()) {
    curl_blob cert{const_cast<char*>(req.cert_data.data()), req.cert_data.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(req.key_data.data()), req.key_data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!settings_.tls_server_name.empty()) {
    // curl has no separate SNI option: address the request to the expected name, so that
    // SNI and certificate checks use it, and connect to the configured host instead.
    CURLU* url = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(url, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      state->connect_to = settings_.tls_server_name + ":" + port + ":" + host + ":" + port;
      state->connect_to_list = curl_slist_append(nullptr, state->connect_to.c_str());
      curl_url_set(url, CURLUPART_HOST, settings_.tls_server_name.c_str(), 0);
      char* rewritten = nullptr;
      if (curl_url_get(url, CURLUPART_URL, &rewritten, 0) == CURLUE_OK) {
        curl_easy_setopt(easy, CURLOPT_URL, rewritten);
        curl_easy_setopt(easy, CURLOPT_CONNECT_TO, state->connect_to_list);
        curl_free(rewritten);
      }
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
  }

  for (const auto& [name, value] : req.headers) {
    // A line break in a value (a token file with two lines, say) would start a header of
    // its own. The text names the header only: its value may be a credential.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(state->transferError("invalid header field value for \"" + name + "\""));
    }
    std::string line = name + ": " + value;
    state->header_list = curl_slist_append(state->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no compression: a compressing server may
  // hold watch events back.
  state->header_list = curl_slist_append(state->header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state->header_list);

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Without this curl would wait for a body that a HEAD response does not carry.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the verb; the body options below still make curl send the data, so PUT and
    // PATCH work this way too.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // The explicit size lets the body contain zero bytes and makes an empty POST send a length of
    // 0. curl does not copy the data behind POSTFIELDS.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLMcode mc = curl_multi_add_handle(state->slot->multi, easy);
  if (mc != CURLM_OK) return Fail(state->transferError(curl_multi_strerror(mc)));
  state->attached = true;
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(state)));
}

// Returns once the final response headers are in, whatever the status code. Body bytes that came
// with them wait in pending for the first read.
Result<std::unique_ptr<HttpStream>> HttpTransport::Open(const Context& ctx, HttpRequest request) {
  auto stream = KUBE_TRY(start(ctx, std::move(request)));
  auto& state = *stream->state_;
  KUBE_TRY_VOID(state.pump(ctx, [&state] { return state.headers_done; }));
  // pump also stops when the transfer ends, so the headers may be missing here. If they are
  // complete but the transfer then failed, the stream is returned and the error shows up when
  // reading.
  if (!state.headers_done) {
    if (state.result != CURLE_OK) return Fail(state.curlError());
    return Fail(state.transferError("connection closed before a response arrived"));
  }
  return stream;
}

// The same context bounds both the wait for the headers and the reading of the body. An HTTP error
// status is not a failure here; it is left to the caller in status.
Result<HttpResponse> HttpTransport::Do(const Context& ctx, HttpRequest request) {
  auto stream = KUBE_TRY(Open(ctx, std::move(request)));
  HttpResponse response;
  response.body = KUBE_TRY(stream->ReadAll(ctx));
  response.status = stream->state_->status;
  response.headers = stream->state_->headers;
  return response;
}

}  // namespace kube
