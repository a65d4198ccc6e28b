/*
 * Checks an object's names, namespace, labels and annotations and reports every problem found
 * rather than stopping at the first. Small text matchers decide whether a value has the right
 * shape, the is... functions turn a failure into message texts, and ValidateObjectMeta wraps those
 * texts into causes tied to a metadata field. An empty list means success at each level. The
 * functions at the end give other code the same message lists for fields of its own.
 */
#include "metadata_validation.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "kube/core/go_quote.h"

namespace kube::sim {

namespace {

// The patterns and messages of apimachinery's validation helpers, word for word.
constexpr char kLabelFmt[] = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
// These patterns are only quoted in messages; the matching is done by the functions further down.
// A change to one needs the same change to the other, or the message would describe a rule that is
// not applied.
constexpr char kSubdomainFmt[] = "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr char kQualifiedNameFmt[] = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
// The qualified name pattern made optional, since a label value may be empty.
constexpr char kLabelValueFmt[] = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";
constexpr char kLabelErrMsg[] =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must start and end "
    "with an alphanumeric character";
constexpr char kSubdomainErrMsg[] =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start "
    "and end with an alphanumeric character";
constexpr char kQualifiedNameErrMsg[] =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an alphanumeric character";
constexpr char kLabelValueErrMsg[] =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', and must start "
    "and end with an alphanumeric character";
// 262144 bytes for all annotations of an object together; a total of exactly that size still
// passes.
constexpr std::size_t kTotalAnnotationSizeLimit = 256 * 1024;

// Each example brings its own trailing comma and space, so two of them read "(e.g. 'my-name',  or
// '123-abc', regex used ...", with two spaces before "or". Tidying the spacing would change the
// message text.
std::string regexError(const std::string& msg, const std::string& fmt, std::initializer_list<const char*> examples) {
  std::string out = msg + " (e.g. ";
  bool first = true;
  for (const char* e : examples) {
    if (!first) out += " or ";
    first = false;
    out += fmt::format("'{}', ", e);
  }
  return out + "regex used for validation is '" + fmt + "')";
}

std::string maxLenError(std::size_t n) { return fmt::format("must be no more than {} characters", n); }

// The patterns above, matched by hand: std::regex recurses once per character, and a name
// can be megabytes long.
bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// The empty check comes first because front() and back() need a character. "a" and "a-b" pass;
// "-a" and "a-" fail on their ends.
bool isLabelText(std::string_view v) {
  if (v.empty() || !lowerAlnum(v.front()) || !lowerAlnum(v.back())) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return lowerAlnum(c) || c == '-'; });
}

// Every piece between dots must be a label. "a.b" checks "a", then "b", and ends at npos; "a."
// leaves an empty rest, which isLabelText refuses, as it does the gap in "a..b".
bool isSubdomainText(std::string_view v) {
  while (true) {
    const auto dot = v.find('.');
    if (!isLabelText(v.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

// Unlike in a subdomain, dots are ordinary inner characters here, so "a..b" passes.
bool isQualifiedNameText(std::string_view v) {
  if (v.empty() || !alnum(v.front()) || !alnum(v.back())) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return alnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Length and shape are tested separately, so a value of 64 dashes gets both messages.
std::vector<std::string> isDNS1123Label(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(maxLenError(63));
  if (!isLabelText(value)) errs.push_back(regexError(kLabelErrMsg, kLabelFmt, {"my-name", "123-abc"}));
  return errs;
}

// The limit is on the whole value: a single part may be longer than 63 characters as long as the
// total stays within 253.
std::vector<std::string> isDNS1123Subdomain(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 253) errs.push_back(maxLenError(253));
  if (!isSubdomainText(value)) errs.push_back(regexError(kSubdomainErrMsg, kSubdomainFmt, {"example.com"}));
  return errs;
}

// A generateName is checked as the start of a name: a trailing '-' is fine there.
std::string maskTrailingDash(std::string name) {
  // "web-" is checked as "weba" and "web--" as "web-a". A lone "-" is left as it is and fails. The
  // length does not change, so the length limit still applies to the prefix as given.
  if (name.size() > 1 && name.back() == '-') name.back() = 'a';
  return name;
}

std::vector<std::string> isQualifiedName(const std::string& value) {
  std::vector<std::string> errs;
  std::string name = value;
  const auto slashes = std::count(value.begin(), value.end(), '/');
  // With two or more slashes there is no telling prefix from name, so one message covers the whole
  // value and the parts are not looked at.
  if (slashes > 1) {
    errs.push_back("a qualified name " +
                   regexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}) +
                   " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
    return errs;
  }
  // In "example.com/MyName" the prefix must be a lower-case subdomain, while the name part may use
  // capitals and underscores. Problems in both parts are reported, prefix first.
  if (slashes == 1) {
    const std::string prefix = value.substr(0, value.find('/'));
    name = value.substr(value.find('/') + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else {
      for (const auto& msg : isDNS1123Subdomain(prefix)) errs.push_back("prefix part " + msg);
    }
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.push_back("name part " + maxLenError(63));
  }
  if (!name.empty() && !isQualifiedNameText(name)) {
    errs.push_back("name part " +
                   regexError(kQualifiedNameErrMsg, kQualifiedNameFmt, {"MyName", "my.name", "123-abc"}));
  }
  return errs;
}

std::vector<std::string> isValidLabelValue(const std::string& value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back(maxLenError(63));
  // The empty value has to be let through here, because isQualifiedNameText refuses it.
  if (!value.empty() && !isQualifiedNameText(value)) {
    errs.push_back(regexError(kLabelValueErrMsg, kLabelValueFmt, {"MyValue", "my_value", "12345"}));
  }
  return errs;
}

// Adds one cause per message, so an empty message list adds nothing and callers need no check of
// their own.
void invalid(std::vector<FieldCause>& causes, const std::string& field, const std::string& value,
             const std::vector<std::string>& messages) {
  for (const auto& msg : messages) causes.push_back(FieldInvalid(field, GoQuote(value), msg));
}

}  // namespace

// The name must be filled in before this runs: an object with only a generateName still gets the
// cause for a missing name.
std::vector<FieldCause> ValidateObjectMeta(const ResourceType& rt, const Json& metadata) {
  std::vector<FieldCause> causes;
  // Namespaces are named by DNS-1123 labels; every other kind kube-sim serves by subdomains.
  const bool labelNamed = rt.group.empty() && rt.kind == "Namespace";
  // The label rule needs the empty group as well as the kind, so a Namespace kind in some other
  // group is named by the subdomain rule.
  auto nameErrors = [&](const std::string& name) {
    return labelNamed ? isDNS1123Label(name) : isDNS1123Subdomain(name);
  };

  const std::string generateName = NestedStringOr(metadata, {"generateName"});
  if (!generateName.empty())
    invalid(causes, "metadata.generateName", generateName, nameErrors(maskTrailingDash(generateName)));
  const std::string name = NestedStringOr(metadata, {"name"});
  if (name.empty()) {
    causes.push_back(FieldRequired("metadata.name", "name or generateName is required"));
  } else {
    invalid(causes, "metadata.name", name, nameErrors(name));
  }
  // An empty namespace is not reported here, and for a type that is not namespaced the field is
  // not looked at.
  if (rt.namespaced) {
    const std::string ns = NestedStringOr(metadata, {"namespace"});
    if (!ns.empty()) invalid(causes, "metadata.namespace", ns, isDNS1123Label(ns));
  }

  // Labels that are absent or not a map are passed over. A value that is not a string has only its
  // key checked.
  if (const Json* labels = NestedField(metadata, {"labels"}); labels != nullptr && labels->is_object()) {
    for (const auto& [key, value] : labels->items()) {
      invalid(causes, "metadata.labels", key, isQualifiedName(key));
      if (value.is_string())
        invalid(causes, "metadata.labels", value.get<std::string>(), isValidLabelValue(value.get<std::string>()));
    }
  }
  if (const Json* annotations = NestedField(metadata, {"annotations"});
      annotations != nullptr && annotations->is_object()) {
    std::size_t total = 0;
    for (const auto& [key, value] : annotations->items()) {
      // Keys are checked in lower case, so "Example.com/x" passes as an annotation key though its
      // prefix fails as a label key. The cause still quotes the key as written. Taking unsigned
      // char matters because std::tolower is undefined for negative values.
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      invalid(causes, "metadata.annotations", key, isQualifiedName(lower));
      // Counts bytes of the original key plus the value; a value that is not a string adds
      // nothing.
      total += key.size() + (value.is_string() ? value.get<std::string>().size() : 0);
    }
    if (total > kTotalAnnotationSizeLimit) {
      causes.push_back({"FieldValueTooLong",
                        fmt::format("Too long: may not be longer than {}", kTotalAnnotationSizeLimit),
                        "metadata.annotations"});
    }
  }
  return causes;
}

}  // namespace kube::sim

namespace kube::sim {

std::vector<std::string> DNS1123LabelErrors(const std::string& value) { return isDNS1123Label(value); }
std::vector<std::string> DNS1123SubdomainErrors(const std::string& value) { return isDNS1123Subdomain(value); }
std::vector<std::string> QualifiedNameErrors(const std::string& value) { return isQualifiedName(value); }

}  // namespace kube::sim
