/*
 * Turns quantity text or JSON numbers into a signed 128-bit count of nano-units plus a format, and
 * turns that back into canonical text or rounded integers. Parsing reads digits and suffix into an
 * exact integer first, scales it to nanos with bounded multiplications, and applies the sign last.
 * Printing works from the nano count, so the spelling of the input is lost and just its format is
 * remembered. List comparison parses both sides and compares nano counts, ignoring the format.
 */
#include "kube/core/quantity.h"

#include <algorithm>
#include <cctype>

namespace kube {

namespace {

using Int = __int128;

constexpr Int kNano = 1'000'000'000;
// Values are kept below this bound so that scaling never overflows 128 bits.
constexpr Int kLimit = static_cast<Int>(1) << 120;

Error formatError() { return Error(std::string(kQuantityFormatError), ErrorKind::BadRequest); }

Error numericError() {
  return Error("quantities must be representable as a number in a 128-bit range", ErrorKind::BadRequest);
}

// std::to_string has no overload for 128-bit integers. Digits come out lowest first, so the sign
// is appended last and the whole string is reversed.
std::string toString(Int v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  if (neg) v = -v;
  std::string out;
  while (v > 0) {
    out += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  if (neg) out += '-';
  std::reverse(out.begin(), out.end());
  return out;
}

// A binary exponent multiplies the digits by powers of two, while a decimal one just shifts the
// power of ten.
struct Suffix {
  int base = 10;  // 10 or 2
  int exponent = 0;
  Quantity::Format format = Quantity::Format::DecimalSI;
};

bool parseSuffix(std::string_view s, Suffix& out) {
  static constexpr std::pair<std::string_view, int> kDecimal[] = {
      {"n", -9}, {"u", -6}, {"m", -3}, {"", 0}, {"k", 3}, {"M", 6}, {"G", 9}, {"T", 12}, {"P", 15}, {"E", 18}};
  static constexpr std::pair<std::string_view, int> kBinary[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                                                 {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  // Exact names are tried before exponents, so a lone "E" means 10^18 and "E3" means 10^3.
  for (auto [name, exp] : kDecimal) {
    if (s == name) {
      out = {10, exp, Quantity::Format::DecimalSI};
      return true;
    }
  }
  for (auto [name, exp] : kBinary) {
    if (s == name) {
      out = {2, exp, Quantity::Format::BinarySI};
      return true;
    }
  }
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view digits = s.substr(1);
    bool neg = false;
    if (digits[0] == '+' || digits[0] == '-') {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // At most four digits keeps the exponent within ±9999, far from overflowing an int; "e" or
    // "e+" without digits is refused.
    if (digits.empty() || digits.size() > 4 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    int e = 0;
    for (char c : digits) e = e * 10 + (c - '0');
    out = {10, neg ? -e : e, Quantity::Format::DecimalExponent};
    return true;
  }
  return false;
}

// Divides the limit instead of multiplying first, so the test itself cannot overflow. The factor
// must be positive; on failure v is left unchanged.
bool mulChecked(Int& v, Int by) {
  if (v != 0 && (v > kLimit / by || v < -kLimit / by)) return false;
  v *= by;
  return true;
}

// The decimal suffix for an exponent that is a multiple of 3, as apimachinery's suffixer.
std::string decimalSuffix(int exponent, Quantity::Format format) {
  if (format == Quantity::Format::DecimalExponent) {
    return exponent == 0 ? "" : "e" + std::to_string(exponent);
  }
  switch (exponent) {
    case -9:
      return "n";
    case -6:
      return "u";
    case -3:
      return "m";
    case 0:
      return "";
    case 3:
      return "k";
    case 6:
      return "M";
    case 9:
      return "G";
    case 12:
      return "T";
    case 15:
      return "P";
    case 18:
      return "E";
    // Past E there is no SI letter, so "1000E" prints as "1e21".
    default:
      return "e" + std::to_string(exponent);
  }
}

}  // namespace

Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return Fail(formatError());
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  std::string whole, fraction;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) whole += s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) fraction += s[i++];
  }
  // One side of the point may be missing: "5." and ".5" both pass, "." alone does not.
  if (whole.empty() && fraction.empty()) return Fail(formatError());
  Suffix suffix;
  if (!parseSuffix(s.substr(i), suffix)) {
    // A suffix of the right characters but an unknown combination is "unable to parse".
    std::string_view rest = s.substr(i);
    bool shapeOk = std::all_of(rest.begin(), rest.end(), [](char c) {
      return std::string_view("eEinumkKMGTP+-0123456789").find(c) != std::string_view::npos;
    });
    if (shapeOk) return Fail(Error("unable to parse quantity's suffix", ErrorKind::BadRequest));
    return Fail(formatError());
  }

  // Build the exact value as digits × 10^scale, then bring it to nanos, rounding up.
  std::string digits = whole + fraction;
  // For all zeros find_first_not_of gives npos, which min turns into the full length, leaving no
  // digits and a value of 0.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  int scale = -static_cast<int>(fraction.size());
  Int value = 0;
  for (char c : digits) {
    if (!mulChecked(value, 10)) return Fail(numericError());
    value += c - '0';
  }
  // For "1.5Gi" the digits are 15 and the scale is -1. Doubling 30 times gives 16106127360, and
  // the shift of 8 then yields 1610612736 units in nanos, with no fraction ever rounded.
  if (suffix.base == 2) {
    for (int k = 0; k < suffix.exponent; ++k) {
      if (!mulChecked(value, 2)) return Fail(numericError());
    }
  } else {
    scale += suffix.exponent;
  }
  // nanos = value × 10^(scale+9), rounded away from zero when scale+9 < 0.
  int shift = scale + 9;
  if (shift >= 0) {
    for (int k = 0; k < shift; ++k) {
      if (!mulChecked(value, 10)) return Fail(numericError());
    }
  } else {
    Int divisor = 1;
    // Growth stops at 10^37, the first power of ten above the limit, which still fits 128 bits. By
    // then the divisor exceeds the value, so the quotient is 0 whatever the remaining shift.
    for (int k = 0; k < -shift && divisor < kLimit; ++k) divisor *= 10;
    Int q = value / divisor;
    // The value is still a magnitude here, so adding one rounds away from zero for both signs:
    // "0.1n" becomes 1n and "-0.1n" becomes -1n.
    if (value % divisor != 0) ++q;
    value = q;
  }
  Quantity out;
  out.format_ = suffix.format;
  // Binary quantities are capped at the largest int64, as apimachinery does.
  constexpr Int kMaxBinary = static_cast<Int>(INT64_MAX) * kNano;
  if (out.format_ == Format::BinarySI && value > kMaxBinary) value = kMaxBinary;
  // Below one unit no binary suffix fits: "0.0005Ki" is 0.512 and prints as "512m".
  if (out.format_ == Format::BinarySI && value > 0 && value < kNano) out.format_ = Format::DecimalSI;
  out.nanos_ = negative ? -value : value;
  return out;
}

// Numbers go through their dumped text, so they follow the same rules as strings; a dump such as
// "1e+21" is read as a decimal exponent.
Result<Quantity> Quantity::FromJson(const Json& value) {
  if (value.is_string()) return Parse(value.get<std::string>());
  if (value.is_number_integer()) return Parse(value.dump());
  if (value.is_number_float()) {
    std::string text = value.dump();
    return Parse(text);
  }
  return Fail(formatError());
}

std::string Quantity::String() const {
  // Zero must leave here, since the loop stripping trailing zeros below would never end on it.
  if (nanos_ == 0) return "0";
  Format format = format_;
  if (format == Format::BinarySI) {
    // Binary form needs a whole number of at least 1024 in magnitude.
    if (nanos_ > -1024 * kNano &&
        nanos_ < 1024 * kNano) {  // NOLINT(bugprone-branch-clone): two different reasons to fall back to decimal
      format = Format::DecimalSI;
    } else if (nanos_ % kNano != 0) {
      format = Format::DecimalSI;
    }
  }
  if (format == Format::BinarySI) {
    Int amount = nanos_ / kNano;
    int exponent = 0;
    // Stops at Ei, the last table entry, or when a division would leave a remainder: 1.5Gi prints
    // as "1536Mi".
    while (exponent < 6 && amount % 1024 == 0) {
      amount /= 1024;
      ++exponent;
    }
    static constexpr std::string_view kBinary[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    return toString(amount) + std::string(kBinary[exponent]);
  }
  Int amount = nanos_;
  int exponent = -9;
  while (amount % 10 == 0) {
    amount /= 10;
    ++exponent;
  }
  // Go's % keeps the dividend's sign, as C++'s does.
  switch (exponent % 3) {
    // Lowers the exponent to a multiple of 3 and moves the difference into the amount. 0.05 is
    // stripped to 5 with exponent -2, becomes 50 with -3, and prints as "50m".
    case 1:
    case -2:
      amount *= 10;
      exponent -= 1;
      break;
    case 2:
    case -1:
      amount *= 100;
      exponent -= 2;
      break;
    default:
      break;
  }
  return toString(amount) + decimalSuffix(exponent, format);
}

long long Quantity::MilliValue() const {
  Int per = 1'000'000;
  Int q = nanos_ / per;
  // Division truncates toward zero, which already rounds negatives up, so just a positive
  // remainder adds one: 1500u gives 2, -1500u gives -1.
  if (nanos_ % per > 0) ++q;
  return static_cast<long long>(q);
}

long long Quantity::Value() const {
  Int q = nanos_ / kNano;
  if (nanos_ % kNano > 0) ++q;
  return static_cast<long long>(q);
}

namespace {

bool sameAmount(const Json& a, const Json& b) {
  auto qa = Quantity::FromJson(a);
  auto qb = Quantity::FromJson(b);
  // If just one side parses they differ; if neither does, the raw JSON decides.
  if (qa && qb) return *qa == *qb;
  return !qa && !qb && DeepEqual(a, b);
}

std::size_t entryCount(const Json& list) { return list.is_object() ? list.size() : 0; }

}  // namespace

bool ResourceListsEqual(const Json& a, const Json& b) {
  const bool a_list = a.is_null() || a.is_object();
  const bool b_list = b.is_null() || b.is_object();
  if (!a_list || !b_list) return DeepEqual(a, b);
  // With equal counts and unique keys, finding each name of a in b is enough; b needs no second
  // pass.
  if (entryCount(a) != entryCount(b)) return false;
  // Leaves before the lookups below, so from here on both values are non-empty objects.
  if (entryCount(a) == 0) return true;
  for (const auto& [name, amount] : a.items()) {
    auto other = b.find(name);
    if (other == b.end() || !sameAmount(amount, *other)) return false;
  }
  return true;
}

}  // namespace kube
