#include "go_values.h"

#include <fmt/format.h>

#include "kube/core/go_quote.h"

namespace kube::sim {

namespace {

std::string str(const Json& obj, const char* field) {
  auto it = obj.find(field);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

bool present(const Json* v) { return v != nullptr && !v->is_null(); }

}  // namespace

std::string GoStringMap(const Json* v) {
  if (!present(v) || !v->is_object()) return "map[string]string(nil)";
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, val] : v->items()) {  // Json objects iterate in key order, as fmt sorts
    if (!first) out += ", ";
    first = false;
    out += GoQuote(k) + ":" + GoQuote(val.is_string() ? val.get<std::string>() : "");
  }
  return out + "}";
}

std::string GoStringSlice(const Json* v) {
  if (!present(v) || !v->is_array()) return "[]string(nil)";
  std::string out = "[]string{";
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out += ", ";
    out += GoQuote((*v)[i].is_string() ? (*v)[i].get<std::string>() : "");
  }
  return out + "}";
}

std::string GoLabelSelector(const Json& v) {
  const Json* labels = v.is_object() && v.contains("matchLabels") ? &v["matchLabels"] : nullptr;
  const Json* exprs = v.is_object() && v.contains("matchExpressions") ? &v["matchExpressions"] : nullptr;
  std::string e;
  if (!present(exprs) || !exprs->is_array()) {
    e = "[]v1.LabelSelectorRequirement(nil)";
  } else {
    e = "[]v1.LabelSelectorRequirement{";
    for (std::size_t i = 0; i < exprs->size(); ++i) {
      const Json& r = (*exprs)[i];
      if (i > 0) e += ", ";
      const Json* values = r.is_object() && r.contains("values") ? &r["values"] : nullptr;
      e += fmt::format("v1.LabelSelectorRequirement{{Key:{}, Operator:{}, Values:{}}}", GoQuote(str(r, "key")),
                       GoQuote(str(r, "operator")), GoStringSlice(values));
    }
    e += "}";
  }
  return fmt::format("v1.LabelSelector{{MatchLabels:{}, MatchExpressions:{}}}", GoStringMap(labels), e);
}

std::string GoIntOrString(const Json* v) {
  if (present(v) && v->is_string()) {
    return fmt::format("intstr.IntOrString{{Type:1, IntVal:0, StrVal:{}}}", GoQuote(v->get<std::string>()));
  }
  std::int64_t n = present(v) && v->is_number_integer() ? v->get<std::int64_t>() : 0;
  return fmt::format("intstr.IntOrString{{Type:0, IntVal:{}, StrVal:\"\"}}", n);
}

std::string GoRoleRef(const Json* v) {
  static const Json empty = Json::object();
  const Json& r = present(v) && v->is_object() ? *v : empty;
  return fmt::format("rbac.RoleRef{{APIGroup:{}, Kind:{}, Name:{}}}", GoQuote(str(r, "apiGroup")),
                     GoQuote(str(r, "kind")), GoQuote(str(r, "name")));
}

std::string GoServicePortKey(const std::string& protocol, std::int64_t port) {
  return fmt::format(
      "core.ServicePort{{Name:\"\", Protocol:{}, AppProtocol:(*string)(nil), Port:{}, "
      "TargetPort:intstr.IntOrString{{Type:0, IntVal:0, StrVal:\"\"}}, NodePort:0}}",
      GoQuote(protocol), port);
}

}  // namespace kube::sim
