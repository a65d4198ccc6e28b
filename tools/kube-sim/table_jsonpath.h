#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// The JSONPath subset printer columns are written in, as kubectl's jsonpath reads it:
// fields (`.spec.x`, `['a.b']`, `.a\.b`), array indexes (`[0]`, `[-1]`), wildcards (`[*]`,
// `.*`), recursive descent (`..name`) and filters (`[?(@.type=="Ready")]`, `[?(@.x)]`).
// Missing keys yield no result rather than an error, as the server evaluates columns.
class JsonPath {
 public:
  // Parses the text inside the braces (a leading `$` is allowed); fails on any other form.
  static Result<JsonPath> Parse(std::string_view text);

  // Every value the path selects, in document order; pointers into `doc`.
  std::vector<const Json*> Find(const Json& doc) const;

  struct Step;

 private:
  std::vector<std::shared_ptr<const Step>> steps_;
};

// A selected value printed as kubectl's jsonpath prints it: strings raw, objects and arrays
// as compact JSON, numbers and booleans in Go's default form.
std::string JsonPathText(const Json& value);

}  // namespace kube::sim
