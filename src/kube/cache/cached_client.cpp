#include "kube/cache/cached_client.h"

#include "kube/core/labels.h"

namespace kube {

namespace {

// A list kind names its items' kind with a "List" suffix; the item kind is accepted too.
GroupVersionKind itemKind(GroupVersionKind gvk) {
  constexpr std::string_view kSuffix = "List";
  if (gvk.kind.size() > kSuffix.size() && gvk.kind.ends_with(kSuffix)) {
    gvk.kind.resize(gvk.kind.size() - kSuffix.size());
  }
  return gvk;
}

}  // namespace

Result<ObjectPtr> CachedClient::GetShared(const Context& ctx, const GroupVersionKind& gvk,
                                          const ObjectKey& key) {
  auto found = KUBE_TRY(cache_.Get(ctx, gvk, key.namespace_name, key.name));
  return found->Object(true);
}

Status CachedClient::Get(const Context& ctx, const ObjectKey& key, Json& obj) {
  auto found = KUBE_TRY(cache_.Get(ctx, GetGVK(obj), key.namespace_name, key.name));
  obj = found->Copy();
  return {};
}

Result<std::vector<CachedPtr>> CachedClient::ListShared(const Context& ctx,
                                                        const GroupVersionKind& gvk,
                                                        const ListOptions& options) {
  auto labels = KUBE_TRY(Selector::Parse(options.label_selector));
  auto fields = KUBE_TRY(FieldSelector::Parse(options.field_selector));
  Store::Filter filter;
  if (!labels.Empty() || !fields.Empty()) {
    filter = [labels = std::move(labels), fields = std::move(fields)](
                 std::string_view ns, std::string_view name, const CachedObject& obj) {
      return labels.Matches(obj.Labels()) && fields.Matches(name, ns);
    };
  }
  return cache_.List(ctx, itemKind(gvk), options.namespace_name, filter);
}

Status CachedClient::List(const Context& ctx, Json& list, const ListOptions& options) {
  GroupVersionKind gvk = GetGVK(list);
  auto objects = KUBE_TRY(ListShared(ctx, gvk, options));
  Json items = Json::array();
  items.get_ref<Json::array_t&>().reserve(objects.size());
  for (const auto& object : objects) items.push_back(object->Copy());
  GroupVersionKind list_kind = itemKind(gvk);
  list_kind.kind += "List";
  list = Json::object();
  SetGVK(list, list_kind);
  list["metadata"] = Json::object();
  list["items"] = std::move(items);
  return {};
}

InformerSourceFactory ClientInformerSourceFactory(std::shared_ptr<Client> client) {
  return [client = std::move(client)](const GroupVersionKind& gvk) -> Result<InformerSource> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    ScopedCancel release(cancel);
    auto mapping = KUBE_TRY(client->Mapper().Mapping(ctx, gvk));
    std::string group_resource = mapping.resource.resource;
    if (!mapping.resource.group.empty()) group_resource += "." + mapping.resource.group;
    return InformerSource{NewClientListerWatcher(*client, mapping.gvk), std::move(group_resource),
                          mapping.namespaced};
  };
}

}  // namespace kube
