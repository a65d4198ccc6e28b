/*
 * Small checks and renderers for validators, which report problems as returned values or messages
 * and leave it to the caller to attach them to a field.
 */
#include "validation_helpers.h"

#include <algorithm>

#include "kube/core/go_quote.h"

namespace kube::sim {

FieldCause FieldDuplicate(std::string field, const std::string& renderedValue) {
  return {"FieldValueDuplicate", "Duplicate value: " + renderedValue, std::move(field)};
}

// The string "80" prints with its quotes and the number 80 without, so a message shows which type
// was sent.
std::string RenderScalar(const Json& v) {
  if (v.is_string()) return GoQuote(v.get<std::string>());
  if (v.is_null()) return "null";
  return v.dump();
}

bool ValidPortNum(std::int64_t n) { return n >= 1 && n <= 65535; }

// Checks are independent and their messages accumulate. An empty name yields two, for the
// character set and the missing letter; "8080" yields only the latter.
std::vector<std::string> PortNameErrors(const std::string& name) {
  std::vector<std::string> errs;
  if (name.size() > 15) errs.push_back("must be no more than 15 characters");
  // all_of is true for an empty range, hence the separate empty test.
  bool charset = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!charset) errs.push_back("must contain only alpha-numeric characters (a-z, 0-9), and hyphens (-)");
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    errs.push_back("must contain at least one letter (a-z)");
  }
  if (name.find("--") != std::string::npos) errs.push_back("must not contain consecutive hyphens");
  if (!name.empty() && (name.front() == '-' || name.back() == '-'))
    errs.push_back("must not begin or end with a hyphen");
  return errs;
}

std::string StringField(const Json& obj, const char* field) {
  if (!obj.is_object()) return "";
  auto it = obj.find(field);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace kube::sim
