/*
 * Finds a single object by listing its kind with a name selector in the key's namespace and
 * copying the matching item into obj.
 */
#include "kube/client/get_by_list.h"

#include <cctype>

#include <fmt/format.h>

namespace kube {

Status GetByList(const Context& ctx, Reader& reader, const ObjectKey& key, Json& obj) {
  // Saved first, because obj is overwritten by the item below.
  const GroupVersionKind gvk = GetGVK(obj);
  Json list = Json::object();
  SetGVK(list, ListKindOf(gvk));
  ListOptions options;
  options.namespace_name = key.namespace_;
  options.field_selector = "metadata.name=" + key.name;
  KUBE_TRY_VOID(reader.List(ctx, list, options));
  const Json* items = NestedField(list, {"items"});
  if (items != nullptr && items->is_array()) {
    for (const Json& item : *items) {
      // The selector narrowed the list; the name is checked again in case a server ignored it.
      if (GetName(item) != key.name) continue;
      obj = item;
      // Items inside a list often lack apiVersion and kind, so they are put back.
      SetGVK(obj, gvk);
      return {};
    }
  }
  // The message uses the lower-case kind, as in: pod "web" not found. obj is unchanged in that
  // case.
  std::string kind = gvk.kind;
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Fail(Error(fmt::format("{} \"{}\" not found", kind, key.name), ErrorKind::NotFound).WithReason("NotFound"));
}

}  // namespace kube
