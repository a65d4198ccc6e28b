#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

using LabelSet = std::map<std::string, std::string>;

// One term of a label selector, as apimachinery's labels.Requirement.
struct LabelRequirement {
  enum class Op { Equals, DoubleEquals, NotEquals, In, NotIn, Exists, DoesNotExist, GreaterThan, LessThan };

  std::string key;
  Op op = Op::Exists;
  std::vector<std::string> values;  // sorted and de-duplicated

  bool Matches(const LabelSet& labels) const;
  std::string String() const;
};

// A label selector: every requirement must hold. Besides the parsed forms there are the
// two special selectors of apimachinery: Everything (no requirement) and Nothing.
class Selector {
 public:
  static Selector Everything() { return Selector(); }
  static Selector Nothing();

  // Parses the string form ("a=b,c in (d,e),!f"), validating keys and values as the API
  // server does. An empty or blank string selects everything.
  static Result<Selector> Parse(std::string_view text);
  // Converts a metav1.LabelSelector in JSON form (matchLabels and matchExpressions), as
  // LabelSelectorAsSelector: null selects nothing, an empty object everything.
  static Result<Selector> FromJson(const Json& selector);

  bool Matches(const LabelSet& labels) const;
  bool Empty() const { return !nothing_ && requirements_.empty(); }
  bool IsNothing() const { return nothing_; }
  const std::vector<LabelRequirement>& Requirements() const { return requirements_; }
  // The canonical string form: requirements sorted by key.
  std::string String() const;

 private:
  std::vector<LabelRequirement> requirements_;
  bool nothing_ = false;
};

// A field selector limited to the fields every resource supports: metadata.name and
// metadata.namespace, with =, == and !=.
class FieldSelector {
 public:
  struct Term {
    std::string field;
    std::string value;
    bool negated = false;
  };

  // Parses "metadata.name=x,metadata.namespace!=y". Unknown fields are an error whose
  // text names the field, as apimachinery's "field label not supported".
  static Result<FieldSelector> Parse(std::string_view text);

  bool Matches(std::string_view name, std::string_view namespace_) const;
  bool Empty() const { return terms_.empty(); }
  const std::vector<Term>& Terms() const { return terms_; }
  // The value the selector requires for a field with "=", if any.
  std::optional<std::string> RequiredValue(std::string_view field) const;

 private:
  std::vector<Term> terms_;
};

// Validation of label keys and values, as apimachinery's IsQualifiedName and IsValidLabelValue;
// an empty list means valid.
std::vector<std::string> ValidateLabelKey(std::string_view key);
std::vector<std::string> ValidateLabelValue(std::string_view value);

}  // namespace kube
