#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube {

// A Kubernetes resource quantity ("500m", "1Gi", "1e3"), as apimachinery's resource.Quantity.
// The value is held exactly in units of 10^-9; parsing rounds finer values up to 1n, as the
// API server does. String() gives the canonical form the API server writes back.
class Quantity {
 public:
  enum class Format { DecimalSI, BinarySI, DecimalExponent };

  Quantity() = default;

  // Accepts [+-]digits[.digits] followed by an optional suffix: Ki..Ei, n u m k M G T P E,
  // or an exponent e<n>/E<n>. Errors carry apimachinery's messages.
  static Result<Quantity> Parse(std::string_view text);
  // A quantity from a JSON string or number, as Quantity's JSON decoding accepts both.
  static Result<Quantity> FromJson(const Json& value);

  std::string String() const;
  Format GetFormat() const { return format_; }
  bool IsZero() const { return nanos_ == 0; }
  // The value in milli-units rounded up, as Quantity.MilliValue.
  long long MilliValue() const;
  // The value rounded up to an integer, as Quantity.Value.
  long long Value() const;

  friend bool operator==(const Quantity& a, const Quantity& b) { return a.nanos_ == b.nanos_; }
  friend std::strong_ordering operator<=>(const Quantity& a, const Quantity& b) { return a.nanos_ <=> b.nanos_; }

 private:
  __int128 nanos_ = 0;
  Format format_ = Format::DecimalSI;
};

// Whether two resource lists (maps from resource name to quantity, as a ResourceQuota's
// "hard") name the same resources with equal amounts, the way apimachinery's semantic
// equality compares quantities: "1Gi" equals "1024Mi" and "0.5" equals "500m", so that a
// list the API server rewrote in canonical form still equals the one that was written. A
// value that is not a quantity equals only the same JSON value. Null and {} are equal.
bool ResourceListsEqual(const Json& a, const Json& b);

// The regular-expression text apimachinery quotes when a quantity does not parse.
inline constexpr std::string_view kQuantityFormatError =
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'";

}  // namespace kube
