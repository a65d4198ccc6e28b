#include "kube/client/direct_client.h"

#include "kube/client/http_watch_stream.h"
#include "kube/client/pager.h"

namespace kube {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Refuses objects that cannot be mapped before a request is made; the core group is allowed, since
// only kind and version must be present.
Result<GroupVersionKind> objectKind(const Json& obj) {
  if (!obj.is_object()) return Fail("the object is not a JSON map", ErrorKind::Invalid);
  GroupVersionKind gvk = GetGVK(obj);
  if (gvk.kind.empty()) return Fail("the object has no kind", ErrorKind::Invalid);
  if (gvk.version.empty()) return Fail("the object of kind " + gvk.kind + " has no apiVersion", ErrorKind::Invalid);
  return gvk;
}

// The core group lives under /api, the others under /apis: "x" of "deployments" in group "apps",
// version "v1", namespace "web", with "status", gives
// "/apis/apps/v1/namespaces/web/deployments/x/status". An empty namespace leaves its segment out,
// which for a list or watch means all namespaces. A cluster-scoped resource ignores a namespace it
// is given.
std::string resourcePath(const RESTMapping& mapping, const std::string& namespace_name, const std::string& name,
                         const std::string& subresource = "") {
  const auto& r = mapping.resource;
  std::string path = r.group.empty() ? "/api/" + r.version : "/apis/" + r.group + "/" + r.version;
  if (mapping.namespaced && !namespace_name.empty()) path += "/namespaces/" + EscapeURLComponent(namespace_name);
  path += "/" + r.resource;
  if (!name.empty()) path += "/" + EscapeURLComponent(name);
  if (!subresource.empty()) path += "/" + subresource;
  return path;
}

void addWriteOptions(Query& query, bool dry_run, const std::string& field_manager) {
  if (dry_run) query.emplace_back("dryRun", "All");
  if (!field_manager.empty()) query.emplace_back("fieldManager", field_manager);
}

std::string patchContentType(PatchType type) {
  switch (type) {
    case PatchType::JSON:
      return "application/json-patch+json";
    case PatchType::StrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::Merge:
      break;
  }
  return "application/merge-patch+json";
}

Status needsName(const Json& obj, const char* verb) {
  if (GetName(obj).empty()) {
    return Fail(std::string("resource name may not be empty (") + verb + ")", ErrorKind::Invalid);
  }
  return {};
}

}  // namespace

Status DirectClient::Get(const Context& ctx, const ObjectKey& key, Json& obj) {
  GroupVersionKind gvk = KUBE_TRY(objectKind(obj));
  if (key.name.empty()) return Fail("resource name may not be empty", ErrorKind::Invalid);
  RESTMapping mapping = KUBE_TRY(mapper_->Mapping(ctx, gvk));
  RestRequest request;
  request.path = resourcePath(mapping, key.namespace_, key.name);
  obj = KUBE_TRY(rest_->DoJson(ctx, request));
  return {};
}

Status DirectClient::List(const Context& ctx, Json& list, const ListOptions& options) {
  // Accepts "Pod" as well as "PodList", because the mapper is asked for the item kind.
  const GroupVersionKind item_gvk = ItemKindOfList(KUBE_TRY(objectKind(list)));
  RESTMapping mapping = KUBE_TRY(mapper_->Mapping(ctx, item_gvk));
  const std::string path = resourcePath(mapping, options.namespace_name, "");

  auto fetch = [&](const ListOptions& page_opts) -> Result<Json> {
    RestRequest request;
    request.path = path;
    if (!page_opts.label_selector.empty()) request.query.emplace_back("labelSelector", page_opts.label_selector);
    if (!page_opts.field_selector.empty()) request.query.emplace_back("fieldSelector", page_opts.field_selector);
    if (page_opts.limit > 0) request.query.emplace_back("limit", std::to_string(page_opts.limit));
    // A continue token already fixes the snapshot being read, and the API server refuses a
    // resource version sent along with it. The version options therefore go out with a request
    // that has no token, while selectors and limit are repeated for each page.
    if (!page_opts.continue_token.empty()) {
      request.query.emplace_back("continue", page_opts.continue_token);
    } else {
      if (!page_opts.resource_version.empty()) {
        request.query.emplace_back("resourceVersion", page_opts.resource_version);
      }
      if (!page_opts.resource_version_match.empty()) {
        request.query.emplace_back("resourceVersionMatch", page_opts.resource_version_match);
      }
    }
    return rest_->DoJson(ctx, request);
  };

  Json items = Json::array();
  // ListPages drives fetch and hands over pages through the first callback, which moves the items
  // out to avoid copying them. The second callback empties what was gathered, so a listing that
  // starts over does not hold items twice. The page it returns supplies the list's metadata.
  Json page = KUBE_TRY(ListPages(
      options, fetch,
      [&](Json& next) {
        if (Json* page_items = NestedField(next, {"items"}); page_items && page_items->is_array()) {
          for (auto& item : *page_items) items.push_back(std::move(item));
        }
      },
      [&] { items = Json::array(); }));
  for (auto& item : items) {
    // The API server leaves kind and apiVersion out of the items of built-in lists. An item
    // lacking either gets both from the item kind; one that has both keeps its own.
    if (item.is_object() && (!item.contains("kind") || !item.contains("apiVersion"))) SetGVK(item, item_gvk);
  }
  if (!page.is_object()) page = Json::object();
  page["items"] = std::move(items);
  // With all pages gathered, a remaining token would send the caller after items it already has. A
  // single page keeps it, as the way to the next.
  if (!options.single_page) RemoveNestedField(page, {"metadata", "continue"});
  SetGVK(page, ListKindOf(item_gvk));
  list = std::move(page);
  return {};
}

Result<RestRequest> DirectClient::requestFor(const Context& ctx, const Json& obj, const char* method, const char* verb,
                                             const std::string& subresource) {
  GroupVersionKind gvk = KUBE_TRY(objectKind(obj));
  if (verb != nullptr) KUBE_TRY_VOID(needsName(obj, verb));
  RESTMapping mapping = KUBE_TRY(mapper_->Mapping(ctx, gvk));
  RestRequest request;
  request.method = method;
  request.path = resourcePath(mapping, GetNamespace(obj), verb != nullptr ? GetName(obj) : "", subresource);
  return request;
}

Status DirectClient::Create(const Context& ctx, Json& obj, const CreateOptions& options) {
  RestRequest request = KUBE_TRY(requestFor(ctx, obj, "POST", nullptr, ""));
  addWriteOptions(request.query, options.dry_run, options.field_manager);
  request.body = DumpJson(obj);
  obj = KUBE_TRY(rest_->DoJson(ctx, request));
  return {};
}

// Sends the whole object. A resourceVersion in its metadata goes along, and the server answers
// with a conflict when the stored object has moved on, so callers should update from a recent
// read.
Status DirectClient::put(const Context& ctx, Json& obj, const UpdateOptions& options, const std::string& subresource) {
  RestRequest request = KUBE_TRY(requestFor(ctx, obj, "PUT", "update", subresource));
  addWriteOptions(request.query, options.dry_run, options.field_manager);
  request.body = DumpJson(obj);
  obj = KUBE_TRY(rest_->DoJson(ctx, request));
  return {};
}

Status DirectClient::Update(const Context& ctx, Json& obj, const UpdateOptions& options) {
  return put(ctx, obj, options, "");
}

Status DirectClient::UpdateStatus(const Context& ctx, Json& obj, const UpdateOptions& options) {
  return put(ctx, obj, options, "status");
}

// Here obj only says which object to patch: its kind, namespace and name make the path, and its
// other fields are not sent. The body is the patch text as given, so the content type must match
// the way it was written.
Status DirectClient::patch(const Context& ctx, Json& obj, const RawPatch& patch, const PatchOptions& options,
                           const std::string& subresource) {
  RestRequest request = KUBE_TRY(requestFor(ctx, obj, "PATCH", "patch", subresource));
  addWriteOptions(request.query, options.dry_run, options.field_manager);
  request.body = patch.data;
  request.content_type = patchContentType(patch.type);
  obj = KUBE_TRY(rest_->DoJson(ctx, request));
  return {};
}

Status DirectClient::Patch(const Context& ctx, Json& obj, const RawPatch& p, const PatchOptions& options) {
  return patch(ctx, obj, p, options, "");
}

Status DirectClient::PatchStatus(const Context& ctx, Json& obj, const RawPatch& p, const PatchOptions& options) {
  return patch(ctx, obj, p, options, "status");
}

Status DirectClient::Delete(const Context& ctx, const Json& obj, const DeleteOptions& options) {
  RestRequest request = KUBE_TRY(requestFor(ctx, obj, "DELETE", "delete", ""));
  // Delete options travel in the body as an object of their own, so dryRun is a list here and not
  // the query parameter the other writes use.
  Json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (!options.propagation_policy.empty()) body["propagationPolicy"] = options.propagation_policy;
  if (options.grace_period_seconds) body["gracePeriodSeconds"] = *options.grace_period_seconds;
  if (options.dry_run) body["dryRun"] = Json::array({"All"});
  // The server deletes only if these match. A uid keeps the call from removing a newer object that
  // has taken the same name.
  if (options.preconditions) {
    Json preconditions = Json::object();
    if (options.preconditions->uid) preconditions["uid"] = *options.preconditions->uid;
    if (options.preconditions->resource_version) {
      preconditions["resourceVersion"] = *options.preconditions->resource_version;
    }
    body["preconditions"] = std::move(preconditions);
  }
  request.body = DumpJson(body);
  // The answer is dropped because obj is const. Success means the request was accepted; an object
  // with finalizers can still exist afterwards.
  KUBE_TRY(rest_->Do(ctx, request));
  return {};
}

Result<std::unique_ptr<WatchStream>> DirectClient::Watch(const Context& ctx, const GroupVersionKind& gvk,
                                                         const WatchOptions& options) {
  // A watch runs on the collection path, so one object is watched through a field selector such as
  // "metadata.name=x".
  RESTMapping mapping = KUBE_TRY(mapper_->Mapping(ctx, ItemKindOfList(gvk)));
  RestRequest request;
  request.path = resourcePath(mapping, options.namespace_name, "");
  request.query.emplace_back("watch", "true");
  if (!options.label_selector.empty()) request.query.emplace_back("labelSelector", options.label_selector);
  if (!options.field_selector.empty()) request.query.emplace_back("fieldSelector", options.field_selector);
  if (!options.resource_version.empty()) request.query.emplace_back("resourceVersion", options.resource_version);
  if (options.allow_watch_bookmarks) request.query.emplace_back("allowWatchBookmarks", "true");
  // Tests presence rather than value, so an explicit 0 is sent, while an unset timeout leaves the
  // choice to the server.
  if (options.timeout_seconds) request.query.emplace_back("timeoutSeconds", std::to_string(*options.timeout_seconds));
  auto body = KUBE_TRY(rest_->Stream(ctx, request));
  // The open response body moves into the stream, which is then the caller's to keep for as long
  // as it reads events.
  return std::unique_ptr<WatchStream>(std::make_unique<HttpWatchStream>(std::move(body)));
}

Result<std::shared_ptr<DirectClient>> NewDirectClient(const RestConfig& config) {
  auto rest = KUBE_TRY(RestClient::New(config));
  // Discovery and the client share one RestClient, so both use the same connection settings and
  // credentials. Settings it cannot accept fail above, before either is built.
  auto mapper = std::make_shared<DynamicRESTMapper>(std::make_shared<DiscoveryClient>(rest));
  return std::make_shared<DirectClient>(rest, mapper);
}

}  // namespace kube
