/*
 * Runs the simulated API server: it fills the registry and the store, opens an HTTP or TLS
 * listener and takes each request through its checks to a discovery document or a resource
 * handler. Create must succeed before Start, since it registers the types and stores the initial
 * namespaces and CRDs that requests rely on. A request passes authentication in the pre-routing
 * hook, then handle applies the size limit, authorization, counting, latency and faults in that
 * order before it looks at the path. Stop takes the threads down in a fixed order and also runs
 * from the destructor.
 */
#include "api_server.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>

#include "client_connection.h"
#include "elastic_task_queue.h"
#include "gatekeeper.h"
#include "http_exchange.h"
#include "openapi_v2.h"
#include "protobuf_decode.h"
#include "sim_util.h"
#include "yaml_json.h"

namespace kube::sim {

Result<std::unique_ptr<ApiServer>> ApiServer::Create(const SimOptions& options) {
  auto version = ParseServerVersion(options.version);
  if (!version) {
    return Fail(fmt::format("invalid -version \"{}\": want v<major>.<minor>.<patch>", options.version),
                ErrorKind::Invalid);
  }
  std::unique_ptr<ApiServer> server(new ApiServer(options, *version));
  // Without TLS the certificate material stays empty, so later uses of tls_ are all behind an
  // insecureHttp check.
  if (!options.insecureHttp) server->tls_ = KUBE_TRY(GenerateTlsMaterial());
  KUBE_TRY_VOID(server->bootstrap());
  return server;
}

// The parameter has been moved from by the time the store is built, so the history size is read
// from options_; that member must therefore be declared before store_.
ApiServer::ApiServer(SimOptions options, ServerVersion version)
    : options_(std::move(options)), version_(std::move(version)), token_(RandomHex(24)), store_(options_.historySize) {
  for (auto& t : BuiltinResourceTypes(version_.minor)) registry_.Add(std::move(t));
  for (const auto& gv : options_.apiGroups) {
    auto slash = gv.find('/');
    registry_.AddEmptyGroupVersion(gv.substr(0, slash), gv.substr(slash + 1));
  }
  // The controllers are only constructed here and begin work in Start, after bootstrap has stored
  // its objects.
  controllers_ = std::make_unique<Controllers>(store_, registry_, options_.gatekeeper);
  // The option has the form namespace/name: "dev/reader" yields the service account reader in dev.
  // It gets a token of its own beside token_, and a null authorizer_ is how the rest of the code
  // knows that RBAC is off.
  if (!options_.rbac.empty()) {
    auto slash = options_.rbac.find('/');
    rbac_user_ = ServiceAccountUser(options_.rbac.substr(0, slash), options_.rbac.substr(slash + 1));
    sa_token_ = RandomHex(24);
    authorizer_ = std::make_unique<RbacAuthorizer>(store_);
  }
}

ApiServer::~ApiServer() { Stop(); }

// Depends on the constructor having registered the built-in types, since the looked-up types are
// dereferenced directly. Embedded CRDs go in before those from the user's directories, and the
// first CRD that is refused ends startup with the store's message.
Status ApiServer::bootstrap() {
  auto nsType = registry_.Find("", "v1", "namespaces");
  for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
    (void)store_.Create(*nsType, "", Json{{"metadata", {{"name", ns}}}});
  }
  auto crdType = registry_.Find("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  if (options_.gatekeeper) {
    (void)store_.Create(*nsType, "", Json{{"metadata", {{"name", "gatekeeper-system"}}}});
    for (auto text : EmbeddedGatekeeperCRDs()) {
      auto crd = ParseJson(text);
      if (!crd) return Fail(Wrap(crd.error(), "embedded Gatekeeper CRD"));
      if (auto r = store_.Create(*crdType, "", *crd); !r) {
        return Fail(fmt::format("install Gatekeeper CRD: {}", r.error().status.value("message", "")));
      }
    }
  }
  for (const auto& dir : options_.crdDirs) KUBE_TRY_VOID(loadCRDs(dir));
  return {};
}

// Reads the manifests directly inside one directory, without descending, and creates the CRDs
// found in them. JSON files go through the same YAML reader.
Status ApiServer::loadCRDs(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail(fmt::format("-crds {}: not a directory", dir), ErrorKind::Invalid);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json")) files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting makes the creation order, and so the first
  // error reported, the same on every run.
  std::sort(files.begin(), files.end());
  auto crdType = registry_.Find("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  for (const auto& file : files) {
    std::ifstream in(file);
    std::stringstream buf;
    buf << in.rdbuf();
    auto docs = YamlDocumentsToJson(buf.str());
    if (!docs) return Fail(Wrap(docs.error(), file.string()));
    std::vector<Json> objects;
    for (auto& d : *docs) {
      // A List is flattened into its items, one level deep, so a file may hold several documents,
      // a List or both. Documents that are not objects, such as empty ones, are dropped.
      if (d.is_object() && d.value("kind", "") == "List" && d.contains("items") && d["items"].is_array()) {
        for (auto& item : d["items"]) objects.push_back(item);
      } else if (d.is_object()) {
        objects.push_back(std::move(d));
      }
    }
    for (auto& obj : objects) {
      // Other kinds are skipped without an error, so a directory may mix CRDs with ordinary
      // manifests.
      if (obj.value("kind", "") != "CustomResourceDefinition") continue;
      if (auto r = store_.Create(*crdType, "", obj); !r) {
        return Fail(fmt::format("{}: {}", file.string(), r.error().status.value("message", "")), ErrorKind::Invalid);
      }
    }
  }
  return {};
}

Status ApiServer::Start() {
  controllers_->Start();
  // Splits at the last colon because an IPv6 host contains colons itself: "[::1]:8443" gives host
  // "[::1]", stored as "::1", and port 8443. Address() puts the brackets back.
  auto colon = options_.listen.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("invalid -listen \"{}\": want HOST:PORT", options_.listen));
  host_ = options_.listen.substr(0, colon);
  if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
  try {
    port_ = std::stoi(options_.listen.substr(colon + 1));
  } catch (const std::exception&) {
    return Fail(fmt::format("invalid -listen \"{}\": bad port", options_.listen));
  }
  KUBE_TRY_VOID(openListener());
  // Started only once the listener is open, so the restart loop never runs alongside this first
  // openListener call.
  restart_thread_ = std::jthread([this](std::stop_token stop) { restartLoop(stop); });
  return {};
}

// Builds a fresh server object with its settings and routes, binds it and hands it to a new
// serving thread. The routes must be installed before the thread starts, or early requests would
// find no handler.
Status ApiServer::openListener() {
  if (options_.insecureHttp) {
    http_ = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(tls_.serverCert.get(), tls_.serverKey.get());
    if (!tls->is_valid()) return Fail("TLS server setup failed");
    SSL_CTX_set_info_callback(tls->ssl_context(), NoteTlsHandshake);
    http_ = std::move(tls);
  }
  http_->new_task_queue = [] {
    // httplib takes ownership of the queue it is handed and deletes it on shutdown.
    return std::make_unique<ElasticTaskQueue>().release();
  };
  // The library closes a connection after this many requests; the high limit lets clients with
  // pooled connections keep theirs.
  http_->set_keep_alive_max_count(100000);
  // Headers and body go out in separate writes: without this, Nagle holds the body back
  // until the client's delayed ACK, some 40 ms per request.
  http_->set_tcp_nodelay(true);
  http_->set_keep_alive_timeout(30);
  http_->set_read_timeout(30, 0);
  // Bodies up to this are read whole, so that one over the real server's limit is answered
  // with its Status on a connection that stays usable.
  http_->set_payload_max_length(64 * 1024 * 1024);
  installRoutes();

  if (port_ == 0) {
    // The chosen port is written back to port_, so Address() reports the real one and a later call
    // binds the same port instead of picking another.
    port_ = http_->bind_to_any_port(host_);
    if (port_ <= 0) return Fail(fmt::format("listen on {}: cannot bind", options_.listen));
  } else if (!http_->bind_to_port(host_, port_)) {
    return Fail(fmt::format("listen on {}:{}: cannot bind", host_, port_));
  }
  // Set before the thread exists, so the thread's own reset to false, when listening ends, cannot
  // be overwritten by this line.
  serving_ = true;
  // Captures the raw server pointer because http_ may be reassigned by a later openListener; the
  // thread keeps to the server it was started for.
  serve_thread_ = std::jthread([this, server = http_.get()] {
    server->listen_after_bind();
    serving_ = false;
  });
  // Gives the accept loop up to about a second (500 waits of 2 ms) to come up, so callers normally
  // find a running server on return.
  for (int i = 0; i < 500 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return {};
}

void ApiServer::Stop() {
  // The exchange lets only the first caller through, so an explicit Stop followed by the
  // destructor shuts down once.
  if (stopping_.exchange(true)) return;
  // The restart thread is joined first, so it cannot touch the listener while the steps below take
  // it down. Watches are closed before the server is stopped, and the controllers stop last, after
  // the serving thread has ended.
  if (restart_thread_.joinable()) {
    restart_thread_.request_stop();
    restart_thread_.join();
  }
  store_.CloseAllWatches();
  if (http_) http_->stop();
  if (serve_thread_.joinable()) serve_thread_.join();
  if (controllers_) controllers_->Stop();
}

std::string ApiServer::Address() const {
  bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string ApiServer::URL() const { return (options_.insecureHttp ? "http://" : "https://") + Address(); }

// Indentation is part of the text, as the output is YAML put together by hand. Over plain HTTP the
// token is ignored and the user entry is an empty map, matching the pre-routing hook, which then
// asks for no credentials.
std::string ApiServer::kubeconfigWith(const std::string& token) const {
  std::string out =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: kube-sim\n  cluster:\n    server: " + URL() + "\n";
  if (!options_.insecureHttp) out += "    certificate-authority-data: " + Base64Encode(tls_.caPem) + "\n";
  out += "contexts:\n- name: kube-sim\n  context:\n    cluster: kube-sim\n    user: kube-sim\n    namespace: default\n";
  out += "current-context: kube-sim\nusers:\n- name: kube-sim\n  user:\n";
  out += options_.insecureHttp ? "    {}\n" : "    token: " + token + "\n";
  out += "preferences: {}\n";
  return out;
}

Status ApiServer::writeFile(const std::string& path, const std::string& text) const {
  namespace fs = std::filesystem;
  // Written beside the target and renamed over it, so a reader sees the old file or the complete
  // new one, never half of it. The process id keeps two simulators writing the same path from
  // sharing a temporary file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return Fail(fmt::format("write kubeconfig {}: cannot create", tmp));
    out << text;
    if (!out.flush()) return Fail(fmt::format("write kubeconfig {}: write failed", tmp));
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::rename(tmp, path, ec);
  if (ec) return Fail(fmt::format("write kubeconfig {}: {}", path, ec.message()));
  return {};
}

void ApiServer::installRoutes() {
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!options_.insecureHttp) {
      if (authenticate(req) == nullptr) {
        SendError(res, Unauthorized());
        // Answered before a request body is read: the connection cannot serve another.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding") &&
        (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
      // Without Content-Length or Transfer-Encoding a request has no body (RFC 9112); the
      // HTTP library would wait for the connection to close instead, so it is served here.
      handle(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Logged as the response is about to be written, not after: a client that has its answer
  // must find the request in the log (the library's logger runs once the body is sent).
  http_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/sim/", 0) == 0) return;
    RequestInfo info = ParseRequestInfo(req.method, req.path, OptionFlag(req, "watch"));
    // Who asked matters only where users differ.
    const UserInfo* user = authorizer_ ? authenticate(req) : nullptr;
    admin_.Log(info, req.method, req.path, QueryOf(req), req.get_header_value("User-Agent"), res.status,
               user != nullptr ? user->name : "");
  });
  // Every path goes to one handler per method; the actual routing is done in handle.
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  http_->Get(".*", h);
  http_->Post(".*", h);
  http_->Put(".*", h);
  http_->Patch(".*", h);
  http_->Delete(".*", h);
}

// Rewrites the target object so that the client's copy really is out of date, then returns the
// Conflict to send. Returns nothing when the request is not an update or patch of an existing
// object or its status, and the caller falls back to a plain 409.
std::optional<ApiError> ApiServer::staleConflict(const RequestInfo& info) {
  if (info.verb != "update" && info.verb != "patch") return std::nullopt;
  if (!info.subresource.empty() && info.subresource != "status") return std::nullopt;
  auto rt = registry_.Find(info.group, info.version, info.resource);
  // True when scope and path disagree: a namespaced type without a namespace, or a cluster-scoped
  // type with one. Neither can name a stored object.
  if (!rt || rt->namespaced == info.ns.empty()) return std::nullopt;
  if (!store_.Touch(*rt, info.ns, info.name)) return std::nullopt;
  return ConflictModified(rt->GR(), info.name);
}

void ApiServer::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  // Admin requests branch off before authorization, latency and faults, so a test can still clear
  // a fault that hits every other request.
  if (path.rfind("/sim/", 0) == 0) return handleAdmin(req, res);
  if (req.body.size() > kMaxRequestBytes) {
    return SendError(
        res, MakeStatusError(413, "RequestEntityTooLarge",
                             fmt::format("Request entity too large: limit is {}", kMaxRequestBytes), Json::object()));
  }
  // Counted, delayed and faulted here rather than before routing, where a request's body is
  // not read yet: answering there would leave the body on a kept-alive connection, to be
  // read as the next request.
  RequestInfo info = ParseRequestInfo(req.method, path, OptionFlag(req, "watch"));
  // A request turned down here, or for its size above, is not counted and uses up no fault, though
  // the post-routing hook still logs it.
  if (!authorize(req, res, info)) return;
  admin_.Count(info);
  const std::string userAgent = req.get_header_value("User-Agent");
  // Only this request's thread sleeps. The delay comes before the fault check, so one request can
  // be both slowed and refused.
  if (auto delay = admin_.Latency(info, userAgent); delay.count() > 0) std::this_thread::sleep_for(delay);
  if (auto fault = admin_.TakeFault(info, userAgent)) {
    // TakeFault has already spent one use and leaves counting stale faults to this code. If there
    // is an object to rewrite, the fault's own message and retry delay are not used; otherwise
    // control falls through to the ordinary answer below with the fault's code.
    if (fault->stale) {
      if (auto conflict = staleConflict(info)) {
        admin_.CountInjected("409-stale");
        return SendError(res, *conflict);
      }
      admin_.CountInjected("409");
    }
    std::string msg = fault->message.empty() ? fmt::format("injected fault: {}", fault->code) : fault->message;
    Json details = Json::object();
    // The delay goes into the Status details and onto the error itself, which MakeStatusError
    // leaves unset.
    if (fault->retryAfterSeconds) details["retryAfterSeconds"] = *fault->retryAfterSeconds;
    ApiError e = MakeStatusError(fault->code, ReasonForCode(fault->code), msg, details);
    e.retryAfterSeconds = fault->retryAfterSeconds;
    return SendError(res, e);
  }
  // These fixed documents come after the fault check, so discovery and health probes can be
  // delayed or made to fail like any other request.
  if (req.method == "GET") {
    if (path == "/version" || path == "/version/") return SendJson(res, 200, VersionDocument(version_));
    if (path == "/healthz" || path == "/livez" || path == "/readyz") return SendText(res, 200, "ok");
    if (path == "/api" || path == "/api/") return SendJson(res, 200, CoreVersionsDocument(Address()));
    if (path == "/apis" || path == "/apis/") return SendJson(res, 200, GroupListDocument(registry_));
    if (path == "/openapi/v2") {
      res.status = 200;
      // Sent as protobuf whatever the client's Accept header says.
      res.set_content(OpenAPIV2Protobuf(registry_, version_.gitVersion), kOpenAPIV2ProtobufType);
      return;
    }
    if (path == "/openapi/v3" || path == "/openapi/v3/") return SendJson(res, 200, OpenAPIV3Root(registry_));
    if (path.rfind("/openapi/v3/", 0) == 0) {
      // Drops the prefix and parses the rest as an ordinary API path: "/openapi/v3/apis/apps/v1"
      // becomes "/apis/apps/v1", giving group apps and version v1. A path that names a resource
      // has no document and gets a 404.
      RequestInfo gv = ParseRequestInfo("GET", path.substr(std::string("/openapi/v3").size()), false);
      Json doc = gv.isResource ? Json() : OpenAPIV3GroupVersion(registry_, gv.group, gv.version);
      if (!doc.is_null()) return SendJson(res, 200, doc);
      return SendError(res, PathNotFound());
    }
  }
  if (!info.isResource) {
    // A null document means the group version is unknown; control then moves on to the group
    // lookup and finally to the 404.
    if (req.method == "GET" && !info.version.empty()) {
      Json doc = ResourceListDocument(registry_, info.group, info.version);
      if (!doc.is_null()) return SendJson(res, 200, doc);
    }
    if (req.method == "GET" && path.rfind("/apis/", 0) == 0) {
      // Skips the six characters of "/apis/" and drops trailing slashes, so "/apis/apps/" looks up
      // apps. A slash left inside means more than a group was given, and the path is not found.
      std::string group = path.substr(6);
      while (!group.empty() && group.back() == '/') group.pop_back();
      if (group.find('/') == std::string::npos) {
        Json doc = GroupDocument(registry_, group);
        if (!doc.is_null()) return SendJson(res, 200, doc);
      }
    }
    return SendError(res, PathNotFound());
  }
  handleResource(req, res, info);
}

}  // namespace kube::sim
