#include "api_server.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include "client_connection.h"
#include "elastic_task_queue.h"
#include "field_validation.h"
#include "gatekeeper.h"
#include "openapi_v2.h"
#include "patch.h"
#include "protobuf_decode.h"
#include "sim_util.h"
#include "table_response.h"
#include "yaml_json.h"

namespace kube::sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json";
const std::string kCRDKey = "apiextensions.k8s.io/customresourcedefinitions";

void sendText(httplib::Response& res, int code, const std::string& text) {
  res.status = code;
  res.set_content(text, kJson);
}

void sendJson(httplib::Response& res, int code, const Json& body) { sendText(res, code, DumpJson(body)); }

void sendError(httplib::Response& res, const ApiError& e) {
  if (e.retryAfterSeconds) res.set_header("Retry-After", std::to_string(*e.retryAfterSeconds));
  sendJson(res, e.code, e.status);
}

// Go's strconv.ParseBool, as the API server reads boolean query parameters.
std::optional<bool> goBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::string param(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

bool dryRun(const httplib::Request& req) { return param(req, "dryRun") == "All"; }

// The query string of a request target, for the request log.
std::string queryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

ApiResult<Json> decodeBody(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  if (type.rfind(kProtobufContentType, 0) == 0) return DecodeProtobufObject(req.body);
  if (type.rfind("application/yaml", 0) == 0) {
    auto docs = YamlDocumentsToJson(req.body);
    if (!docs || docs->size() != 1) return Refuse(BadRequest("the body of the request could not be decoded as YAML"));
    return std::move(docs->front());
  }
  if (!type.empty() && type.rfind("application/json", 0) != 0 && type.rfind("*/*", 0) != 0) {
    return Refuse(UnsupportedMediaType(fmt::format(
        "the body of the request was in an unknown format - accepted media types include: application/json, "
        "application/yaml")));
  }
  auto parsed = ParseJson(req.body);
  if (!parsed) {
    return Refuse(BadRequest("the body of the request could not be decoded: " + parsed.error().Message()));
  }
  return std::move(*parsed);
}

// Field validation of a decoded create or update body: false when a refusal has been sent.
bool fieldsAccepted(const httplib::Request& req, httplib::Response& res, const ResourceType& rt, Json& body,
                    FieldValidation mode) {
  std::string type = req.get_header_value("Content-Type");
  bool json = type.rfind(kProtobufContentType, 0) != 0 && type.rfind("application/yaml", 0) != 0;
  auto warnings = ValidateDecodedFields(rt, body, json ? std::string_view(req.body) : std::string_view(), mode);
  if (!warnings) {
    sendError(res, warnings.error());
    return false;
  }
  for (const auto& w : *warnings) res.set_header("Warning", WarningHeaderValue(w));
  return true;
}

ApiResult<Selectors> selectorsOf(const httplib::Request& req, const ResourceType& rt, const std::string& ns) {
  Selectors s;
  s.ns = rt.namespaced ? ns : "";
  auto labels = Selector::Parse(param(req, "labelSelector"));
  if (!labels) return Refuse(BadRequest(labels.error().Message()));
  s.labels = std::move(*labels);
  auto fields = FieldSelector::Parse(param(req, "fieldSelector"));
  if (!fields) {
    std::string msg = fields.error().Message();
    if (rt.custom && msg.rfind("field label not supported: ", 0) == 0) {
      msg = fmt::format("\"{}\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\"",
                        msg.substr(std::string("field label not supported: ").size()));
    }
    return Refuse(BadRequest(msg));
  }
  s.fields = std::move(*fields);
  return s;
}

ApiError listOptionsInvalid(const std::vector<FieldCause>& causes) {
  return Invalid("meta.k8s.io", "ListOptions", "", causes);
}

std::optional<ApiError> validateListOptions(const httplib::Request& req, bool watch) {
  std::vector<FieldCause> errs;
  std::string match = param(req, "resourceVersionMatch");
  bool hasInitial = req.has_param("sendInitialEvents");
  std::string rv = param(req, "resourceVersion");
  bool hasContinue = !param(req, "continue").empty();
  if (watch) {
    if (hasInitial && match != "NotOlderThan") {
      errs.push_back(FieldForbidden("resourceVersionMatch",
                                    "sendInitialEvents requires setting resourceVersionMatch to NotOlderThan"));
    }
    if (!match.empty()) {
      if (!hasInitial) {
        errs.push_back(FieldForbidden("resourceVersionMatch",
                                      "resourceVersionMatch is forbidden for watch unless sendInitialEvents is provided"));
      }
      if (match != "NotOlderThan") errs.push_back(FieldNotSupported("resourceVersionMatch", match, {"NotOlderThan"}));
      if (hasContinue) {
        errs.push_back(FieldForbidden("resourceVersionMatch", "resourceVersionMatch is forbidden when continue is provided"));
      }
    }
  } else {
    if (!match.empty()) {
      if (rv.empty()) {
        errs.push_back(FieldForbidden("resourceVersionMatch",
                                      "resourceVersionMatch is forbidden unless resourceVersion is provided"));
      }
      if (hasContinue) {
        errs.push_back(FieldForbidden("resourceVersionMatch", "resourceVersionMatch is forbidden when continue is provided"));
      }
      if (match != "Exact" && match != "NotOlderThan") {
        errs.push_back(FieldNotSupported("resourceVersionMatch", match, {"Exact", "NotOlderThan", ""}));
      }
      if (match == "Exact" && rv == "0") {
        errs.push_back(FieldForbidden("resourceVersionMatch",
                                      "resourceVersionMatch \"exact\" is forbidden for resourceVersion \"0\""));
      }
    }
    if (hasInitial) errs.push_back(FieldForbidden("sendInitialEvents", "sendInitialEvents is forbidden for list"));
  }
  if (errs.empty()) return std::nullopt;
  return listOptionsInvalid(errs);
}

std::string reasonForCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 410: return "Expired";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "";
  }
}

// The largest request body the real API server reads.
constexpr std::size_t kMaxRequestBytes = 3 * 1024 * 1024;

// Answers a read as a Table when the Accept header asks for one; false for a plain answer.
bool answeredAsTable(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                     const std::vector<ObjectPtr>& objects, const TableListMeta& meta) {
  auto table = NegotiateTable(req.get_header_value("Accept"), param(req, "includeObject"));
  if (!table) {
    sendError(res, table.error());
    return true;
  }
  if (!*table) return false;
  std::vector<const Json*> items;
  for (const auto& o : objects) items.push_back(&o->obj);
  sendJson(res, 200, BuildTable(PrinterFor(rt), items, meta, **table, rt.APIVersion(), TableClock::now()));
  return true;
}

bool constantTimeEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Result<std::unique_ptr<ApiServer>> ApiServer::Create(const SimOptions& options) {
  auto version = ParseServerVersion(options.version);
  if (!version) {
    return Fail(fmt::format("invalid -version \"{}\": want v<major>.<minor>.<patch>", options.version), ErrorKind::Invalid);
  }
  std::unique_ptr<ApiServer> server(new ApiServer(options, *version));
  if (!options.insecureHttp) server->tls_ = KUBE_TRY(GenerateTlsMaterial());
  KUBE_TRY_VOID(server->bootstrap());
  return server;
}

ApiServer::ApiServer(SimOptions options, ServerVersion version)
    : options_(std::move(options)), version_(std::move(version)), token_(RandomHex(24)), store_(options_.historySize) {
  for (auto& t : BuiltinResourceTypes(version_.minor)) registry_.Add(std::move(t));
  for (const auto& gv : options_.apiGroups) {
    auto slash = gv.find('/');
    registry_.AddEmptyGroupVersion(gv.substr(0, slash), gv.substr(slash + 1));
  }
  controllers_ = std::make_unique<Controllers>(store_, registry_, options_.gatekeeper);
}

ApiServer::~ApiServer() { Stop(); }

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

Status ApiServer::loadCRDs(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail(fmt::format("-crds {}: not a directory", dir), ErrorKind::Invalid);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    auto ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".yaml" || ext == ".yml" || ext == ".json")) files.push_back(entry.path());
  }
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
      if (d.is_object() && d.value("kind", "") == "List" && d.contains("items") && d["items"].is_array()) {
        for (auto& item : d["items"]) objects.push_back(item);
      } else if (d.is_object()) {
        objects.push_back(std::move(d));
      }
    }
    for (auto& obj : objects) {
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
  if (options_.insecureHttp) {
    http_ = std::make_unique<httplib::Server>();
  } else {
    http_ = std::make_unique<httplib::SSLServer>(tls_.serverCert.get(), tls_.serverKey.get());
    if (!http_->is_valid()) return Fail("TLS server setup failed");
  }
  http_->new_task_queue = [] {
    // httplib takes ownership of the queue it is handed and deletes it on shutdown.
    return std::make_unique<ElasticTaskQueue>().release();
  };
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

  auto colon = options_.listen.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("invalid -listen \"{}\": want HOST:PORT", options_.listen));
  host_ = options_.listen.substr(0, colon);
  if (host_.size() > 2 && host_.front() == '[' && host_.back() == ']') host_ = host_.substr(1, host_.size() - 2);
  int port = 0;
  try {
    port = std::stoi(options_.listen.substr(colon + 1));
  } catch (const std::exception&) {
    return Fail(fmt::format("invalid -listen \"{}\": bad port", options_.listen));
  }
  if (port == 0) {
    port_ = http_->bind_to_any_port(host_);
    if (port_ <= 0) return Fail(fmt::format("listen on {}: cannot bind", options_.listen));
  } else {
    if (!http_->bind_to_port(host_, port)) return Fail(fmt::format("listen on {}: cannot bind", options_.listen));
    port_ = port;
  }
  serveThread_ = std::jthread([this] { http_->listen_after_bind(); });
  for (int i = 0; i < 500 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return {};
}

void ApiServer::Stop() {
  if (stopping_.exchange(true)) return;
  store_.CloseAllWatches();
  if (http_) http_->stop();
  if (serveThread_.joinable()) serveThread_.join();
  if (controllers_) controllers_->Stop();
}

std::string ApiServer::Address() const {
  bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string ApiServer::URL() const { return (options_.insecureHttp ? "http://" : "https://") + Address(); }

std::string ApiServer::Kubeconfig() const {
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n- name: kube-sim\n  cluster:\n    server: " + URL() + "\n";
  if (!options_.insecureHttp) out += "    certificate-authority-data: " + Base64Encode(tls_.caPem) + "\n";
  out += "contexts:\n- name: kube-sim\n  context:\n    cluster: kube-sim\n    user: kube-sim\n    namespace: default\n";
  out += "current-context: kube-sim\nusers:\n- name: kube-sim\n  user:\n";
  out += options_.insecureHttp ? "    {}\n" : "    token: " + token_ + "\n";
  out += "preferences: {}\n";
  return out;
}

Status ApiServer::WriteKubeconfig(const std::string& path) const {
  namespace fs = std::filesystem;
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return Fail(fmt::format("write kubeconfig {}: cannot create", tmp));
    out << Kubeconfig();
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
      std::string auth = req.get_header_value("Authorization");
      if (!constantTimeEqual(auth, "Bearer " + token_)) {
        sendError(res, Unauthorized());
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
  http_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    if (req.path.rfind("/sim/", 0) == 0) return;
    RequestInfo info = ParseRequestInfo(req.method, req.path, goBool(param(req, "watch")).value_or(false));
    admin_.Log(info, req.method, req.path, queryOf(req), req.get_header_value("User-Agent"), res.status);
  });
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  http_->Get(".*", h);
  http_->Post(".*", h);
  http_->Put(".*", h);
  http_->Patch(".*", h);
  http_->Delete(".*", h);
}

void ApiServer::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (path.rfind("/sim/", 0) == 0) return handleAdmin(req, res);
  if (req.body.size() > kMaxRequestBytes) {
    return sendError(res, MakeStatusError(413, "RequestEntityTooLarge",
                                          fmt::format("Request entity too large: limit is {}", kMaxRequestBytes),
                                          Json::object()));
  }
  // Counted, delayed and faulted here rather than before routing, where a request's body is
  // not read yet: answering there would leave the body on a kept-alive connection, to be
  // read as the next request.
  RequestInfo info = ParseRequestInfo(req.method, path, goBool(param(req, "watch")).value_or(false));
  admin_.Count(info);
  if (auto delay = admin_.Latency(info); delay.count() > 0) std::this_thread::sleep_for(delay);
  if (auto fault = admin_.TakeFault(info)) {
    std::string msg = fault->message.empty() ? fmt::format("injected fault: {}", fault->code) : fault->message;
    Json details = Json::object();
    if (fault->retryAfterSeconds) details["retryAfterSeconds"] = *fault->retryAfterSeconds;
    ApiError e = MakeStatusError(fault->code, reasonForCode(fault->code), msg, details);
    e.retryAfterSeconds = fault->retryAfterSeconds;
    return sendError(res, e);
  }
  if (req.method == "GET") {
    if (path == "/version" || path == "/version/") return sendJson(res, 200, VersionDocument(version_));
    if (path == "/healthz" || path == "/livez" || path == "/readyz") return sendText(res, 200, "ok");
    if (path == "/api" || path == "/api/") return sendJson(res, 200, CoreVersionsDocument(Address()));
    if (path == "/apis" || path == "/apis/") return sendJson(res, 200, GroupListDocument(registry_));
    if (path == "/openapi/v2") {
      res.status = 200;
      res.set_content(OpenAPIV2Protobuf(registry_, version_.gitVersion), kOpenAPIV2ProtobufType);
      return;
    }
    if (path == "/openapi/v3" || path == "/openapi/v3/") return sendJson(res, 200, OpenAPIV3Root(registry_));
    if (path.rfind("/openapi/v3/", 0) == 0) {
      RequestInfo gv = ParseRequestInfo("GET", path.substr(std::string("/openapi/v3").size()), false);
      Json doc = gv.isResource ? Json() : OpenAPIV3GroupVersion(registry_, gv.group, gv.version);
      if (!doc.is_null()) return sendJson(res, 200, doc);
      return sendError(res, PathNotFound());
    }
  }
  if (!info.isResource) {
    if (req.method == "GET" && !info.version.empty()) {
      Json doc = ResourceListDocument(registry_, info.group, info.version);
      if (!doc.is_null()) return sendJson(res, 200, doc);
    }
    if (req.method == "GET" && path.rfind("/apis/", 0) == 0) {
      std::string group = path.substr(6);
      while (!group.empty() && group.back() == '/') group.pop_back();
      if (group.find('/') == std::string::npos) {
        Json doc = GroupDocument(registry_, group);
        if (!doc.is_null()) return sendJson(res, 200, doc);
      }
    }
    return sendError(res, PathNotFound());
  }
  handleResource(req, res, info);
}

void ApiServer::handleResource(const httplib::Request& req, httplib::Response& res, const RequestInfo& info) {
  auto rt = registry_.Find(info.group, info.version, info.resource);
  if (!rt) return sendError(res, PathNotFound());
  if (!rt->namespaced && !info.ns.empty()) return sendError(res, PathNotFound());
  if (rt->namespaced && info.ns.empty() && (!info.name.empty() || info.verb == "create")) {
    return sendError(res, PathNotFound());
  }
  Subresource sub = Subresource::Main;
  if (info.subresource == "status" && rt->hasStatus) {
    sub = Subresource::Status;
  } else if (info.subresource == "finalize" && rt->group.empty() && rt->plural == "namespaces") {
    sub = Subresource::Finalize;
  } else if (!info.subresource.empty()) {
    return sendError(res, PathNotFound());
  }
  const std::string& ns = info.ns;
  const std::string& name = info.name;
  auto render = [&](const ObjectPtr& o) { return RenderAt(*o, rt->APIVersion()); };

  if (info.verb == "get") {
    if (sub == Subresource::Finalize) return sendError(res, MethodNotAllowed("the server does not allow this method on the requested resource"));
    auto o = store_.Get(*rt, ns, name);
    if (!o) return sendError(res, o.error());
    if (answeredAsTable(req, res, *rt, {*o}, {GetResourceVersion((*o)->obj), "", std::nullopt})) return;
    return sendText(res, 200, render(*o));
  }
  if (info.verb == "list") return handleList(req, res, *rt, info);
  if (info.verb == "watch") return handleWatch(req, res, *rt, info);
  if (info.verb == "create") {
    auto mode = ParseFieldValidation(param(req, "fieldValidation"), "CreateOptions");
    if (!mode) return sendError(res, mode.error());
    auto body = decodeBody(req);
    if (!body) return sendError(res, body.error());
    if (!fieldsAccepted(req, res, *rt, *body, *mode)) return;
    auto r = store_.Create(*rt, ns, std::move(*body), dryRun(req));
    if (!r) return sendError(res, r.error());
    return sendText(res, 201, render(r->object));
  }
  if (info.verb == "update") {
    auto mode = ParseFieldValidation(param(req, "fieldValidation"), "UpdateOptions");
    if (!mode) return sendError(res, mode.error());
    auto body = decodeBody(req);
    if (!body) return sendError(res, body.error());
    if (!fieldsAccepted(req, res, *rt, *body, *mode)) return;
    auto r = store_.Update(*rt, ns, name, std::move(*body), sub, dryRun(req));
    if (!r) return sendError(res, r.error());
    return sendText(res, r->created ? 201 : 200, render(r->object));
  }
  if (info.verb == "patch") {
    auto mode = ParseFieldValidation(param(req, "fieldValidation"), "PatchOptions");
    if (!mode) return sendError(res, mode.error());
    auto type = PatchTypeFromContentType(req.get_header_value("Content-Type"), rt->custom);
    if (!type) return sendError(res, type.error());
    if (*type == PatchType::ApplyPatch && !store_.Get(*rt, ns, name)) {
      // Server-side apply of a missing object creates it.
      auto docs = YamlDocumentsToJson(req.body);
      if (!docs || docs->size() != 1) return sendError(res, BadRequest("error decoding YAML: expected one document"));
      Json body = std::move(docs->front());
      body["metadata"]["name"] = name;
      auto r = store_.Create(*rt, ns, std::move(body), dryRun(req));
      if (!r) return sendError(res, r.error());
      return sendText(res, 201, render(r->object));
    }
    std::string patchBody = req.body;
    PatchType pt = *type;
    std::string apiVersion = rt->APIVersion();
    std::vector<std::string> warnings;
    auto r = store_.Patch(
        *rt, ns, name,
        [&](const Json& current) -> ApiResult<Json> {
          Json atVersion = current;
          atVersion["apiVersion"] = apiVersion;
          auto patched = ApplyPatch(pt, atVersion, patchBody);
          // Server-side apply checks its patch for duplicate fields only; not done here.
          if (!patched || pt == PatchType::ApplyPatch) return patched;
          auto w = ValidatePatchedFields(*rt, *patched, patchBody, pt == PatchType::StrategicMergePatch, *mode);
          if (!w) return Refuse(w.error());
          warnings = std::move(*w);
          return patched;
        },
        sub, dryRun(req));
    for (const auto& w : warnings) res.set_header("Warning", WarningHeaderValue(w));
    if (!r) return sendError(res, r.error());
    return sendText(res, 200, render(r->object));
  }
  if (info.verb == "delete" || info.verb == "deletecollection") {
    DeleteOptions opts;
    opts.dryRun = dryRun(req);
    opts.propagationPolicy = param(req, "propagationPolicy");
    if (!req.body.empty()) {
      auto body = ParseJson(req.body);
      if (!body || !body->is_object()) return sendError(res, BadRequest("the body of the request could not be decoded as DeleteOptions"));
      if (body->contains("propagationPolicy") && (*body)["propagationPolicy"].is_string()) {
        opts.propagationPolicy = (*body)["propagationPolicy"].get<std::string>();
      }
      if (auto o = body->find("orphanDependents"); o != body->end() && o->is_boolean() && opts.propagationPolicy.empty()) {
        opts.propagationPolicy = o->get<bool>() ? "Orphan" : "Background";
      }
      if (const Json* uid = NestedField(*body, {"preconditions", "uid"}); uid && uid->is_string()) {
        opts.preconditionUID = uid->get<std::string>();
      }
      if (const Json* rv = NestedField(*body, {"preconditions", "resourceVersion"}); rv && rv->is_string()) {
        opts.preconditionRV = rv->get<std::string>();
      }
      if (const Json* d = NestedField(*body, {"dryRun"}); d && d->is_array() && !d->empty() && (*d)[0] == "All") {
        opts.dryRun = true;
      }
    }
    if (!opts.propagationPolicy.empty() && opts.propagationPolicy != "Background" &&
        opts.propagationPolicy != "Foreground" && opts.propagationPolicy != "Orphan") {
      return sendError(res, Invalid("meta.k8s.io", "DeleteOptions", "",
                                    {FieldNotSupported("propagationPolicy", opts.propagationPolicy,
                                                       {"Foreground", "Background", "Orphan", "nil"})}));
    }
    if (info.verb == "deletecollection") {
      auto sel = selectorsOf(req, *rt, ns);
      if (!sel) return sendError(res, sel.error());
      ListQuery q;
      q.selectors = std::move(*sel);
      auto page = store_.List(*rt, q);
      if (!page) return sendError(res, page.error());
      std::string items;
      for (const auto& o : page->items) {
        auto r = store_.Delete(*rt, o->ns, o->name, opts);
        if (!r) continue;
        if (!items.empty()) items += ',';
        items += render(r->object);
      }
      return sendText(res, 200,
                      fmt::format("{{\"kind\":\"{}\",\"apiVersion\":\"{}\",\"metadata\":{{}},\"items\":[{}]}}",
                                  rt->listKind, rt->APIVersion(), items));
    }
    auto r = store_.Delete(*rt, ns, name, opts);
    if (!r) return sendError(res, r.error());
    if (r->removed && !rt->returnDeletedObject) {
      return sendJson(res, 200, SuccessStatus(rt->GR(), name, r->object->uid));
    }
    return sendText(res, 200, render(r->object));
  }
  sendError(res, MethodNotAllowed("the server does not allow this method on the requested resource"));
}

void ApiServer::handleList(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                           const RequestInfo& info) {
  if (auto e = validateListOptions(req, false)) return sendError(res, *e);
  auto sel = selectorsOf(req, rt, info.ns);
  if (!sel) return sendError(res, sel.error());
  ListQuery q;
  q.selectors = std::move(*sel);
  q.resourceVersion = param(req, "resourceVersion");
  q.resourceVersionMatch = param(req, "resourceVersionMatch");
  q.continueToken = param(req, "continue");
  if (auto l = param(req, "limit"); !l.empty()) {
    try {
      q.limit = std::stoll(l);
    } catch (const std::exception&) {
      return sendError(res, BadRequest(fmt::format("invalid limit \"{}\"", l)));
    }
  }
  auto page = store_.List(rt, q);
  if (!page) return sendError(res, page.error());
  if (answeredAsTable(req, res, rt, page->items, {std::to_string(page->rv), page->continueToken, page->remaining})) {
    return;
  }
  // The list goes out piece by piece from the stored encodings: no copy of the whole body.
  struct Body {
    std::string head;
    std::vector<ObjectPtr> items;
    std::vector<std::string> rendered;  // only when served at a non-storage version
    std::string tail = "]}";
    std::size_t length = 0;
  };
  auto body = std::make_shared<Body>();
  body->head = "{\"kind\":\"" + rt.listKind + "\",\"apiVersion\":\"" + rt.APIVersion() + "\",\"metadata\":{";
  body->head += "\"resourceVersion\":\"" + std::to_string(page->rv) + "\"";
  if (!page->continueToken.empty()) body->head += ",\"continue\":\"" + page->continueToken + "\"";
  if (page->remaining) body->head += ",\"remainingItemCount\":" + std::to_string(*page->remaining);
  body->head += "},\"items\":[";
  body->items = std::move(page->items);
  if (rt.version != rt.storageVersion) {
    for (const auto& o : body->items) body->rendered.push_back(RenderAt(*o, rt.APIVersion()));
  }
  body->length = body->head.size() + body->tail.size() + (body->items.empty() ? 0 : body->items.size() - 1);
  for (std::size_t i = 0; i < body->items.size(); ++i) {
    body->length += body->rendered.empty() ? body->items[i]->text.size() : body->rendered[i].size();
  }
  res.status = 200;
  res.set_content_provider(body->length, kJson, [body](size_t offset, size_t, httplib::DataSink& sink) {
    if (offset != 0) return false;  // everything is written in the first call
    // Gathered into large writes: one send per item would cost more than the list itself.
    std::string buf;
    buf.reserve(256 * 1024);
    auto put = [&](const std::string& piece) {
      if (buf.size() + piece.size() > buf.capacity() && !buf.empty()) {
        if (!sink.write(buf.data(), buf.size())) return false;
        buf.clear();
      }
      if (piece.size() >= buf.capacity()) return sink.write(piece.data(), piece.size());
      buf += piece;
      return true;
    };
    if (!put(body->head)) return false;
    static const std::string comma = ",";
    for (std::size_t i = 0; i < body->items.size(); ++i) {
      if (i > 0 && !put(comma)) return false;
      if (!put(body->rendered.empty() ? body->items[i]->text : body->rendered[i])) return false;
    }
    if (!put(body->tail)) return false;
    return buf.empty() || sink.write(buf.data(), buf.size());
  });
}

void ApiServer::handleWatch(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                            const RequestInfo& info) {
  if (auto e = validateListOptions(req, true)) return sendError(res, *e);
  auto sel = selectorsOf(req, rt, info.ns);
  if (!sel) return sendError(res, sel.error());
  WatchQuery q;
  q.selectors = std::move(*sel);
  q.resourceVersion = param(req, "resourceVersion");
  q.allowBookmarks = goBool(param(req, "allowWatchBookmarks")).value_or(false);
  if (req.has_param("sendInitialEvents")) {
    auto v = goBool(param(req, "sendInitialEvents"));
    if (!v) return sendError(res, BadRequest("invalid sendInitialEvents value"));
    q.sendInitialEvents = *v;
  }
  auto table = NegotiateTable(req.get_header_value("Accept"), param(req, "includeObject"));
  if (!table) return sendError(res, table.error());
  auto watcher = store_.Watch(rt, q);
  if (!watcher) return sendError(res, watcher.error());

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
  if (auto t = param(req, "timeoutSeconds"); !t.empty()) {
    try {
      timeout = std::chrono::seconds(std::stoll(t));
    } catch (const std::exception&) {
      store_.StopWatch(stream->watcher);
      return sendError(res, BadRequest(fmt::format("invalid timeoutSeconds \"{}\"", t)));
    }
  }
  if (timeout.count() <= 0) {
    // As --min-request-timeout: a random length between 30 and 60 minutes.
    thread_local std::mt19937 gen{std::random_device{}()};
    timeout = std::chrono::seconds(std::uniform_int_distribution<int>(1800, 3600)(gen));
  }
  stream->deadline = Clock::now() + timeout;
  auto interval = options_.bookmarkInterval.count() > 0 ? options_.bookmarkInterval : std::chrono::seconds(60);
  stream->nextBookmark = Clock::now() + interval;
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
          stream->nextBookmark = now + interval;
        }
        return true;
      },
      [this, stream](bool) { store_.StopWatch(stream->watcher); });
}

void ApiServer::handleAdmin(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  auto body = [&]() -> Json {
    if (req.body.empty()) return Json::object();
    auto j = ParseJson(req.body);
    return j && j->is_object() ? *j : Json::object();
  };
  if (p == "/sim/counts" && req.method == "GET") return sendJson(res, 200, admin_.Counts());
  if (p == "/sim/requests" && req.method == "GET") return sendJson(res, 200, admin_.Log());
  if ((p == "/sim/counts" || p == "/sim/requests") && req.method == "DELETE") {
    admin_.Reset();
    return sendJson(res, 200, Json::object());
  }
  if (p == "/sim/faults" && req.method == "GET") return sendJson(res, 200, admin_.Faults());
  if (p == "/sim/faults" && req.method == "DELETE") {
    admin_.ClearFaults();
    return sendJson(res, 200, Json::object());
  }
  if (p == "/sim/faults" && req.method == "POST") {
    Json b = body();
    Fault f;
    f.verb = b.value("verb", "");
    f.group = b.value("group", "");
    f.resource = b.value("resource", "");
    f.ns = b.value("namespace", "");
    f.name = b.value("name", "");
    f.subresource = b.value("subresource", "");
    f.count = b.value("count", 1);
    f.code = b.value("code", 500);
    f.message = b.value("message", "");
    if (b.contains("retryAfterSeconds") && b["retryAfterSeconds"].is_number_integer()) {
      f.retryAfterSeconds = b["retryAfterSeconds"].get<int>();
    }
    if (f.count <= 0 || f.code < 100 || f.code > 599) {
      return sendError(res, BadRequest("a fault needs count > 0 and an HTTP status code"));
    }
    admin_.AddFault(f);
    return sendJson(res, 201, admin_.Faults());
  }
  if (p == "/sim/latency" && req.method == "POST") {
    Json b = body();
    admin_.SetLatency(std::chrono::milliseconds(b.value("milliseconds", 0)), b.value("verb", ""),
                      b.value("resource", ""));
    return sendJson(res, 200, Json::object());
  }
  if (p == "/sim/close-watches" && req.method == "POST") {
    store_.CloseAllWatches();
    return sendJson(res, 200, Json::object());
  }
  if (p == "/sim/forget-history" && req.method == "POST") {
    store_.ForgetHistory();
    return sendJson(res, 200, Json{{"resourceVersion", std::to_string(store_.CurrentRV())}});
  }
  if (p == "/sim/state" && req.method == "GET") {
    return sendJson(res, 200, Json{{"resourceVersion", std::to_string(store_.CurrentRV())},
                                   {"openWatches", store_.OpenWatchCount()}});
  }
  sendError(res, PathNotFound());
}

}  // namespace kube::sim
