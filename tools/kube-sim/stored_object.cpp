/*
 * Builds stored objects and encodes them for watchers: MakeStored derives the selector fields,
 * version and text once, so that RenderAt and WatchLine can reuse that text.
 */
#include "stored_object.h"

#include "resource_version.h"

namespace kube::sim {

ObjectPtr MakeStored(Json obj) {
  auto o = std::make_shared<StoredObject>();
  o->name = GetName(obj);
  o->ns = GetNamespace(obj);
  o->uid = GetUID(obj);
  o->labels = GetLabels(obj);
  // A version that does not parse becomes 0.
  o->rv = ParseRV(GetResourceVersion(obj)).value_or(0);
  o->text = DumpJson(obj);
  // Moved last, as the lines above still read obj.
  o->obj = std::move(obj);
  return o;
}

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::Added:
      return "ADDED";
    case EventType::Modified:
      return "MODIFIED";
    case EventType::Deleted:
      return "DELETED";
  }
  return "";
}

std::string WatchLine(std::string_view type, const std::string& objectText) {
  std::string line;
  line.reserve(objectText.size() + 32);
  line += "{\"type\":\"";
  line += type;
  line += "\",\"object\":";
  line += objectText;
  line += "}\n";
  return line;
}

std::string RenderAt(const StoredObject& o, const std::string& apiVersion) {
  // Encodes again only when the requested version differs from the stored one.
  if (o.obj.value("apiVersion", "") == apiVersion) return o.text;
  Json copy = o.obj;
  copy["apiVersion"] = apiVersion;
  return DumpJson(copy);
}

}  // namespace kube::sim
