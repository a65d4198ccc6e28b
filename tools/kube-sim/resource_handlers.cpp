/*
 * Serves the resource verbs of the simulated API server, turning an HTTP request with its parsed
 * path into calls on the object store and an encoded answer. handleResource looks up the type in
 * the registry, settles scope and subresource, and hands over to one handler for the verb. The
 * handlers check options and body before they touch the store, so a request refused there changes
 * nothing. Objects come back from the store as shared pointers and are rendered at the version the
 * request addressed, which may differ from the one they are stored at.
 */
#include "api_server.h"

// The verbs on resources: get, create, update, patch, delete and list.

#include <fmt/format.h>
#include <httplib.h>

#include "deployment_scale.h"
#include "field_validation.h"
#include "http_exchange.h"
#include "managed_fields.h"
#include "patch.h"
#include "server_side_apply.h"
#include "yaml_json.h"

namespace kube::sim {

namespace {

// The manager a write is recorded under: clients name it in fieldManager, and those that
// do not are known by their User-Agent's product name, as the API server does.
FieldManagerRequest fieldManagerOf(const httplib::Request& req, const ResourceType& rt, Subresource sub) {
  // Param gives an empty string when the client named no manager, and only then does the
  // User-Agent count. The subresource stays unset for writes to the main resource, so a status
  // write is recorded apart from a main write by the same manager.
  FieldManagerRequest m;
  m.manager = Param(req, "fieldManager");
  if (m.manager.empty()) m.manager = ManagerFromUserAgent(req.get_header_value("User-Agent"));
  m.apiVersion = rt.APIVersion();
  if (sub == Subresource::Status) m.subresource = "status";
  if (sub == Subresource::Finalize) m.subresource = "finalize";
  return m;
}

// The options of a delete, from its query and its body, as the API server reads them.
ApiResult<DeleteOptions> deleteOptionsOf(const httplib::Request& req) {
  // The query is read first and the body afterwards, so a propagationPolicy string in the body
  // replaces the one in the query. An empty body is no error and leaves the query's options as
  // they are.
  DeleteOptions opts;
  opts.dryRun = DryRun(req);
  opts.propagationPolicy = Param(req, "propagationPolicy");
  if (!req.body.empty()) {
    auto body = ParseJson(req.body);
    if (!body || !body->is_object()) {
      return Refuse(BadRequest("the body of the request could not be decoded as DeleteOptions"));
    }
    if (body->contains("propagationPolicy") && (*body)["propagationPolicy"].is_string()) {
      opts.propagationPolicy = (*body)["propagationPolicy"].get<std::string>();
    }
    // The older boolean counts only while no policy is set. With propagationPolicy=Foreground in
    // the query and orphanDependents true in the body, the result stays Foreground; without the
    // query parameter it becomes Orphan.
    if (auto o = body->find("orphanDependents");
        o != body->end() && o->is_boolean() && opts.propagationPolicy.empty()) {
      opts.propagationPolicy = o->get<bool>() ? "Orphan" : "Background";
    }
    if (const Json* uid = NestedField(*body, {"preconditions", "uid"}); uid && uid->is_string()) {
      opts.preconditionUID = uid->get<std::string>();
    }
    if (const Json* rv = NestedField(*body, {"preconditions", "resourceVersion"}); rv && rv->is_string()) {
      opts.preconditionRV = rv->get<std::string>();
    }
    // The body can switch dry run on but not off: a query that asks for it keeps it whatever the
    // body holds.
    if (const Json* d = NestedField(*body, {"dryRun"}); d && d->is_array() && !d->empty() && (*d)[0] == "All") {
      opts.dryRun = true;
    }
  }
  // Checked last, so that a policy from either source passes through the same test. An empty
  // policy is let through and means the client left the choice open.
  if (!opts.propagationPolicy.empty() && opts.propagationPolicy != "Background" &&
      opts.propagationPolicy != "Foreground" && opts.propagationPolicy != "Orphan") {
    return Refuse(Invalid("meta.k8s.io", "DeleteOptions", "",
                          {FieldNotSupported("propagationPolicy", opts.propagationPolicy,
                                             {"Foreground", "Background", "Orphan", "nil"})}));
  }
  return opts;
}

}  // namespace

// Answers 404 for any combination of type, scope and subresource that has no path, before a verb
// is considered. The local rt shares ownership of the type, so the reference passed to the
// handlers stays valid even if the registry replaces that type meanwhile.
void ApiServer::handleResource(const httplib::Request& req, httplib::Response& res, const RequestInfo& info) {
  auto rt = registry_.Find(info.group, info.version, info.resource);
  if (!rt) return SendError(res, PathNotFound());
  if (!rt->namespaced && !info.ns.empty()) return SendError(res, PathNotFound());
  // A namespaced type may be addressed without a namespace only as a collection: listing pods
  // across all namespaces passes, while creating a pod or naming one without its namespace gets
  // 404.
  if (rt->namespaced && info.ns.empty() && (!info.name.empty() || info.verb == "create")) {
    return SendError(res, PathNotFound());
  }
  Subresource sub = Subresource::Main;
  if (info.subresource == "status" && rt->hasStatus) {
    sub = Subresource::Status;
  } else if (info.subresource == "finalize" && rt->group.empty() && rt->plural == "namespaces") {
    // Finalize exists for core namespaces alone, so the same word on another type falls through to
    // the 404 below.
    sub = Subresource::Finalize;
  } else if (info.subresource == "scale" && HasScaleSubresource(*rt) && !info.name.empty()) {
    // Scale has its own handler for all its verbs, as its body is not an object of type rt. It
    // returns here and never reaches the verb dispatch.
    return handleScale(req, res, *rt, info);
  } else if (!info.subresource.empty()) {
    return SendError(res, PathNotFound());
  }
  if (info.verb == "get") return handleGet(req, res, *rt, info, sub);
  if (info.verb == "list") return handleList(req, res, *rt, info);
  if (info.verb == "watch") return handleWatch(req, res, *rt, info);
  if (info.verb == "create") return handleCreate(req, res, *rt, info, sub);
  if (info.verb == "update") return handleUpdate(req, res, *rt, info, sub);
  if (info.verb == "patch") return handlePatch(req, res, *rt, info, sub);
  if (info.verb == "delete" || info.verb == "deletecollection") return handleDelete(req, res, *rt, info);
  SendError(res, MethodNotAllowed("the server does not allow this method on the requested resource"));
}

void ApiServer::handleGet(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                          const RequestInfo& info, Subresource sub) {
  // Finalize can be written but not read. A get of status goes on and returns the whole object,
  // the same as a get of the main resource.
  if (sub == Subresource::Finalize) {
    return SendError(res, MethodNotAllowed("the server does not allow this method on the requested resource"));
  }
  auto o = store_.Get(rt, info.ns, info.name);
  if (!o) return SendError(res, o.error());
  // A true result means the answer has already been written as a table, so nothing more may be
  // sent. The braces hold the resource version, the continue token and the remaining count; a
  // single object has no further pages, hence the empty last two.
  if (AnsweredAsTable(req, res, rt, {*o}, {GetResourceVersion((*o)->obj), "", std::nullopt})) return;
  SendText(res, 200, RenderAt(**o, rt.APIVersion()));
}

void ApiServer::handleCreate(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                             const RequestInfo& info, Subresource sub) {
  auto mode = ParseFieldValidation(Param(req, "fieldValidation"), "CreateOptions");
  if (!mode) return SendError(res, mode.error());
  auto body = DecodeBody(req);
  if (!body) return SendError(res, body.error());
  // On false nothing is sent from here, because FieldsAccepted has res and writes the refusal
  // itself. It must run before the body is moved into the store.
  if (!FieldsAccepted(req, res, rt, *body, *mode)) return;
  const FieldManagerRequest manager = fieldManagerOf(req, rt, sub);
  auto r = store_.Create(rt, info.ns, std::move(*body), DryRun(req), &manager);
  if (!r) return SendError(res, r.error());
  SendText(res, 201, RenderAt(*r->object, rt.APIVersion()));
}

void ApiServer::handleUpdate(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                             const RequestInfo& info, Subresource sub) {
  auto mode = ParseFieldValidation(Param(req, "fieldValidation"), "UpdateOptions");
  if (!mode) return SendError(res, mode.error());
  auto body = DecodeBody(req);
  if (!body) return SendError(res, body.error());
  if (!FieldsAccepted(req, res, rt, *body, *mode)) return;
  const FieldManagerRequest manager = fieldManagerOf(req, rt, sub);
  auto r = store_.Update(rt, info.ns, info.name, std::move(*body), sub, DryRun(req), &manager);
  if (!r) return SendError(res, r.error());
  // An update can also create the object, and the status code is how the client learns which of
  // the two happened.
  SendText(res, r->created ? 201 : 200, RenderAt(*r->object, rt.APIVersion()));
}

// Handles all patch types. Server-side apply differs in that it needs a named manager, decodes its
// body as YAML and may create the object; the other types need an existing object and get their
// fields validated after patching.
void ApiServer::handlePatch(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                            const RequestInfo& info, Subresource sub) {
  const std::string& ns = info.ns;
  const std::string& name = info.name;
  auto mode = ParseFieldValidation(Param(req, "fieldValidation"), "PatchOptions");
  if (!mode) return SendError(res, mode.error());
  auto type = PatchTypeFromContentType(req.get_header_value("Content-Type"), rt.custom);
  if (!type) return SendError(res, type.error());
  const bool apply = *type == PatchType::ApplyPatch;
  // Tests for the presence of the parameter, not its value, so force=false is refused too on a
  // patch that is not an apply.
  if (!apply && req.has_param("force")) {
    return SendError(res, Invalid("meta.k8s.io", "PatchOptions", "",
                                  {FieldForbidden("force", "may not be specified for non-apply patch")}));
  }
  // The parameter itself is tested because fieldManagerOf would fill in a name from the
  // User-Agent, and the missing manager would go unnoticed.
  if (apply && Param(req, "fieldManager").empty()) {
    return SendError(res, Invalid("meta.k8s.io", "PatchOptions", "",
                                  {FieldRequired("fieldManager", "is required for apply patch")}));
  }
  FieldManagerRequest manager = fieldManagerOf(req, rt, sub);
  manager.applied = apply;
  const bool force = OptionFlag(req, "force");
  Json applied;
  if (apply) {
    // JSON bodies pass as well, being YAML. Exactly one document is wanted: an empty list and a
    // body with two documents are both refused, so front() below has an element.
    auto docs = YamlDocumentsToJson(req.body);
    if (!docs || docs->size() != 1) return SendError(res, BadRequest("error decoding YAML: expected one document"));
    applied = std::move(docs->front());
  }
  if (apply && !store_.Get(rt, ns, name)) {
    // Server-side apply of a missing object creates it.
    if (sub != Subresource::Main) return SendError(res, NotFound(rt.GR(), name));
    // The null pointer says there is no live object to merge with. The name from the path is then
    // written into the result, since Create takes no name and the path decides which object is
    // meant.
    auto body = ServerSideApply(rt, nullptr, applied, manager, force);
    if (!body) return SendError(res, body.error());
    (*body)["metadata"]["name"] = name;
    auto r = store_.Create(rt, ns, std::move(*body), DryRun(req), &manager);
    if (!r) return SendError(res, r.error());
    return SendText(res, 201, RenderAt(*r->object, rt.APIVersion()));
  }
  const PatchType pt = *type;
  const std::string apiVersion = rt.APIVersion();
  std::vector<std::string> warnings;
  // The store calls back with the current object, and the lambda returns either the new content or
  // a refusal, which comes out as the error in r. The lambda captures by reference, so everything
  // it uses must outlive this call.
  auto r = store_.Patch(
      rt, ns, name,
      [&](const Json& current) -> ApiResult<Json> {
        // The stored object is const and may carry the storage version. The copy is relabelled to
        // the version in the path, because the client wrote its patch against that one.
        Json atVersion = current;
        atVersion["apiVersion"] = apiVersion;
        // Server-side apply checks its patch for duplicate fields only; not done here.
        if (pt == PatchType::ApplyPatch) return ServerSideApply(rt, &atVersion, applied, manager, force);
        auto patched = ApplyPatch(pt, atVersion, req.body);
        if (!patched) return patched;
        // Validation needs the patched object as well as the raw patch, so it can run only here,
        // inside the callback. A refusal at this point keeps the patch from being stored.
        auto w = ValidatePatchedFields(rt, *patched, req.body, pt == PatchType::StrategicMergePatch, *mode);
        if (!w) return Refuse(w.error());
        // Assigned, not appended, so the list holds the warnings of one run of the callback only.
        warnings = std::move(*w);
        return patched;
      },
      sub, DryRun(req), &manager);
  // Sent before the result is checked, so the client gets the warnings even if the store then
  // refuses the write. httplib's set_header adds a header rather than replacing it, so each
  // warning gets its own.
  for (const auto& w : warnings) res.set_header("Warning", WarningHeaderValue(w));
  if (!r) return SendError(res, r.error());
  SendText(res, 200, RenderAt(*r->object, apiVersion));
}

void ApiServer::handleDelete(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                             const RequestInfo& info) {
  auto opts = deleteOptionsOf(req);
  if (!opts) return SendError(res, opts.error());
  auto render = [&](const ObjectPtr& o) { return RenderAt(*o, rt.APIVersion()); };
  if (info.verb == "deletecollection") {
    auto sel = SelectorsOf(req, rt, info.ns);
    if (!sel) return SendError(res, sel.error());
    // Only the selectors are taken from the request; limit and continue are not read for a
    // collection delete.
    ListQuery q;
    q.selectors = std::move(*sel);
    auto page = store_.List(rt, q);
    if (!page) return SendError(res, page.error());
    std::string items;
    for (const auto& o : page->items) {
      // Namespace and name come from the object, not from the path, because the list may span
      // namespaces. The same options, preconditions included, apply to every item.
      auto r = store_.Delete(rt, o->ns, o->name, *opts);
      // An object whose delete fails is left out of the answer, and the rest are still deleted.
      if (!r) continue;
      if (!items.empty()) items += ',';
      items += render(r->object);
    }
    return SendText(res, 200,
                    fmt::format("{{\"kind\":\"{}\",\"apiVersion\":\"{}\",\"metadata\":{{}},\"items\":[{}]}}",
                                rt.listKind, rt.APIVersion(), items));
  }
  auto r = store_.Delete(rt, info.ns, info.name, *opts);
  if (!r) return SendError(res, r.error());
  // An object that is really gone is answered with a Status carrying its uid, as for a ConfigMap.
  // One that was not removed yet, or whose type returns deleted objects, as pods and namespaces
  // do, is answered with the object itself.
  if (r->removed && !rt.returnDeletedObject) {
    return SendJson(res, 200, SuccessStatus(rt.GR(), info.name, r->object->uid));
  }
  SendText(res, 200, render(r->object));
}

void ApiServer::handleList(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                           const RequestInfo& info) {
  if (auto e = ValidateListOptions(req, false)) return SendError(res, *e);
  auto sel = SelectorsOf(req, rt, info.ns);
  if (!sel) return SendError(res, sel.error());
  ListQuery q;
  q.selectors = std::move(*sel);
  q.resourceVersion = Param(req, "resourceVersion");
  q.resourceVersionMatch = Param(req, "resourceVersionMatch");
  q.continueToken = Param(req, "continue");
  if (auto l = Param(req, "limit"); !l.empty()) {
    // stoll throws for text that is no number and for values beyond long long, and both become a
    // 400. Without the parameter the query keeps its default limit.
    try {
      q.limit = std::stoll(l);
    } catch (const std::exception&) {
      return SendError(res, BadRequest(fmt::format("invalid limit \"{}\"", l)));
    }
  }
  auto page = store_.List(rt, q);
  if (!page) return SendError(res, page.error());
  // Must come before the items are moved out of the page below, as the table is built from them.
  if (AnsweredAsTable(req, res, rt, page->items, {std::to_string(page->rv), page->continueToken, page->remaining})) {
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
  // Shared, because httplib calls the content provider after this handler has returned. The
  // provider captures nothing else: rt and page no longer exist by then, so all it needs is put
  // into the body first.
  auto body = std::make_shared<Body>();
  body->head = "{\"kind\":\"" + rt.listKind + "\",\"apiVersion\":\"" + rt.APIVersion() + "\",\"metadata\":{";
  body->head += "\"resourceVersion\":\"" + std::to_string(page->rv) + "\"";
  if (!page->continueToken.empty()) body->head += ",\"continue\":\"" + page->continueToken + "\"";
  if (page->remaining) body->head += ",\"remainingItemCount\":" + std::to_string(*page->remaining);
  body->head += "},\"items\":[";
  body->items = std::move(page->items);
  // Items already stored at the requested version go out as their stored text. Otherwise each is
  // rendered up front, since the length must be known before sending; rendered then has one entry
  // per item, and being empty means the stored text is used.
  if (rt.version != rt.storageVersion) {
    for (const auto& o : body->items) body->rendered.push_back(RenderAt(*o, rt.APIVersion()));
  }
  // This length is announced to the client and must equal the bytes written below exactly. Three
  // items take two commas, and an empty list takes none; the test for empty also keeps the
  // unsigned size() - 1 from wrapping around.
  body->length = body->head.size() + body->tail.size() + (body->items.empty() ? 0 : body->items.size() - 1);
  for (std::size_t i = 0; i < body->items.size(); ++i) {
    body->length += body->rendered.empty() ? body->items[i]->text.size() : body->rendered[i].size();
  }
  res.status = 200;
  res.set_content_provider(body->length, kJsonContentType, [body](size_t offset, size_t, httplib::DataSink& sink) {
    if (offset != 0) return false;  // everything is written in the first call
    // Gathered into large writes: one send per item would cost more than the list itself.
    std::string buf;
    buf.reserve(256 * 1024);
    auto put = [&](const std::string& piece) {
      // Flushes first when the piece does not fit, which also keeps the order right for the direct
      // write below: a piece as large as the buffer always finds it empty. The buffer thus never
      // grows past its reserved capacity.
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
    // Sends what is left in the buffer. A false from any write ends the response, as the
    // connection can take no more.
    return buf.empty() || sink.write(buf.data(), buf.size());
  });
}

}  // namespace kube::sim
