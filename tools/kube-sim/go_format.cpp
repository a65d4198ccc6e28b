#include "go_format.h"

#include <charconv>
#include <string>

namespace kube::sim {

namespace {

// A float64 as Go's %v prints it: shortest digits, exponent form below 1e-4 and from 1e6 on
// the magnitude.
std::string goFloat(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const int exponent = std::stoi(text.substr(text.find('e') + 1));
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

// A decoded JSON value as Go's %+v prints a map[string]interface{}: maps with sorted keys,
// numbers as float64, strings bare.
std::string GoValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        out += (first ? "" : " ") + k + ":" + GoValue(e);
        first = false;
      }
      return out + "]";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoValue(v[i]);
      return out + "]";
    }
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "<nil>";
    default:
      return goFloat(v.get<double>());
  }
}

}  // namespace kube::sim
