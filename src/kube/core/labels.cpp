/*
 * Turns label selector text, JSON label selectors and field selector text into checked lists of
 * terms, and tests objects against them. Label text goes through lex into tokens that
 * Selector::Parse walks, while Selector::FromJson reads JSON; both hand their terms to
 * makeRequirement, which validates them and leaves the values sorted and unique.
 * LabelRequirement::Matches needs that order for its binary search, and String needs the value
 * counts checked there. Field selectors take a separate path: FieldSelector::Parse splits its text
 * at commas and accepts two field names. Bad input comes back as a failed Result, whereas the two
 * validators return lists of messages.
 */
#include "kube/core/labels.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace kube {

namespace {

constexpr std::string_view kQualifiedNameFmt =
    "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end "
    "with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for "
    "validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
// Unlike the name rule above, the whole pattern is optional here: an empty label value is valid,
// an empty name is not.
constexpr std::string_view kLabelValueFmt =
    "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or "
    "'my_value',  or '12345', regex used for validation is "
    "'(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')";
constexpr std::string_view kDns1123SubdomainFmt =
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or "
    "'.', and must start and end with an alphanumeric character (e.g. 'example.com', regex used "
    "for validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// The cast matters: std::isalnum has undefined behaviour for a negative char, which a byte above
// 127 can be.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]
bool isQualifiedNamePart(std::string_view s) {
  // The empty test must come first, since front() and back() need at least one character. "a.b"
  // passes, "-a" and "a-" fail here at an end, and "a b" fails in the scan below.
  if (s.empty() || !isAlnum(s.front()) || !isAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// One dot-free piece of a subdomain. Upper case, '_' and '.' are refused, unlike in
// isQualifiedNamePart. Length is not tested here; isDns1123Subdomain limits the whole name.
bool isDns1123Label(std::string_view s) {
  auto lowerAlnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (s.empty() || !lowerAlnum(s.front()) || !lowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return lowerAlnum(c) || c == '-'; });
}

// Cuts the name at each dot and tests every piece as a label. An empty piece fails, so "a..b",
// ".a" and "a." are all refused; for "a." the last piece starts at the end of the text, which
// substr allows.
bool isDns1123Subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (!isDns1123Label(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string joinErrors(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

// Tokens of the selector grammar, as apimachinery's lexer.
enum class Tok { End, Ident, Not, Equals, DoubleEquals, NotEquals, In, NotIn, Open, Close, Comma, Gt, Lt };

// text keeps the characters as written, for keys, values and error messages; it is empty for End.
struct Token {
  Tok kind;
  std::string text;
};

bool isSpecial(char c) { return c == '!' || c == '=' || c == '(' || c == ')' || c == ',' || c == '<' || c == '>'; }

// Lexing itself never fails: any character that is neither special nor space becomes part of a
// word, so "a$b" is one Ident and is refused later by label validation. "a!=b" gives Ident,
// NotEquals, Ident, End.
std::vector<Token> lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (isSpecial(c)) {
      std::string op(1, c);
      // Only '!' and '=' can take a following '='. So ">=" becomes Gt and then Equals, which Parse
      // rejects because it expects a value after Gt.
      if (i + 1 < s.size() && (c == '!' || c == '=') && s[i + 1] == '=') op += '=';
      i += op.size();
      Tok k = op == "!"    ? Tok::Not
              : op == "="  ? Tok::Equals
              : op == "==" ? Tok::DoubleEquals
              : op == "!=" ? Tok::NotEquals
              : op == "("  ? Tok::Open
              : op == ")"  ? Tok::Close
              : op == ","  ? Tok::Comma
              : op == ">"  ? Tok::Gt
                           : Tok::Lt;
      out.push_back({k, op});
      continue;
    }
    // A word runs up to the next space or special character. Keywords are compared whole and in
    // lower case, so "inside" and "IN" are plain identifiers.
    size_t j = i;
    while (j < s.size() && !isSpecial(s[j]) && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    std::string word(s.substr(i, j - i));
    i = j;
    Tok k = word == "in" ? Tok::In : word == "notin" ? Tok::NotIn : Tok::Ident;
    out.push_back({k, word});
  }
  // The closing End token lets Parse look at toks[i] without a bounds check; Parse never steps
  // past it.
  out.push_back({Tok::End, ""});
  return out;
}

std::string tokenText(const Token& t) { return t.kind == Tok::End ? "EOS" : t.text; }

Error parseError(std::string msg) { return Error("unable to parse requirement: " + msg, ErrorKind::BadRequest); }

// The gate for both input forms: key first, then the number of values for the operator, then the
// values themselves. Matches and String depend on what is established here, so a new operator
// needs a case in all three.
Result<LabelRequirement> makeRequirement(std::string key, LabelRequirement::Op op, std::vector<std::string> values) {
  using Op = LabelRequirement::Op;
  if (auto errs = ValidateLabelKey(key); !errs.empty()) {
    return Fail(parseError(fmt::format("invalid label key \"{}\": {}", key, joinErrors(errs))));
  }
  switch (op) {
    case Op::In:
    case Op::NotIn:
      // Selector text does not get here with an empty list, because Parse turns "a in ()" into one
      // empty value. A JSON expression without values does.
      if (values.empty()) {
        return Fail(parseError("for 'in', 'notin' operators, values set can't be empty"));
      }
      break;
    case Op::Equals:
    case Op::DoubleEquals:
    case Op::NotEquals:
      if (values.size() != 1) {
        return Fail(parseError("exact-match compatibility requires one single value"));
      }
      break;
    case Op::Exists:
    case Op::DoesNotExist:
      if (!values.empty()) {
        return Fail(parseError("values set must be empty for exists and does not exist"));
      }
      break;
    case Op::GreaterThan:
    case Op::LessThan: {
      if (values.size() != 1) {
        return Fail(parseError("for 'Gt', 'Lt' operators, exactly one value is required"));
      }
      long long n = 0;
      const auto& v = values[0];
      // Comparing p with the end refuses trailing characters: "12x" parses as 12 but stops at 'x'.
      // An empty value or one outside the range of long long sets ec and is refused too.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) {
        return Fail(parseError("for 'Gt', 'Lt' operators, the value must be an integer"));
      }
      break;
    }
  }
  // Integers skip the label value rule because it would refuse negative ones: "-5" does not start
  // with an alphanumeric character.
  if (op != Op::GreaterThan && op != Op::LessThan) {
    for (const auto& v : values) {
      if (auto errs = ValidateLabelValue(v); !errs.empty()) {
        return Fail(
            parseError(fmt::format("invalid label value: \"{}\": at key: \"{}\": {}", v, key, joinErrors(errs))));
      }
    }
  }
  // Matches searches values with std::binary_search, which needs sorted input. std::unique removes
  // only neighbouring duplicates, so the sort must precede it: c,b,c becomes b,c.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return LabelRequirement{std::move(key), op, std::move(values)};
}

}  // namespace

// Splits an optional prefix from the name at the slash and checks both, so one key can yield
// several messages: "/-a" reports an empty prefix and a malformed name. Without a slash the whole
// key is the name.
std::vector<std::string> ValidateLabelKey(std::string_view key) {
  std::vector<std::string> errs;
  std::string_view name = key;
  auto slash = key.find('/');
  if (slash != std::string_view::npos) {
    // With a second slash there is no clear prefix and name to check, so this message is returned
    // alone.
    if (key.find('/', slash + 1) != std::string_view::npos) {
      errs.push_back(
          "a qualified name must consist of alphanumeric characters, '-', '_' or '.', and must "
          "start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  or "
          "'123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]') "
          "with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return errs;
    }
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (prefix.empty()) {
      errs.push_back("prefix part must be non-empty");
    } else if (!isDns1123Subdomain(prefix)) {
      errs.push_back(fmt::format("prefix part {}", kDns1123SubdomainFmt));
    }
  }
  if (name.empty()) {
    errs.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    errs.push_back("name part must be no more than 63 characters");
  }
  // An empty name already has its own message above. A name that is too long is still checked for
  // its characters, so both errors can appear.
  if (!name.empty() && !isQualifiedNamePart(name)) errs.push_back(std::string(kQualifiedNameFmt));
  return errs;
}

// Empty is valid, and a value that is both too long and malformed gets both messages.
std::vector<std::string> ValidateLabelValue(std::string_view value) {
  std::vector<std::string> errs;
  if (value.size() > 63) errs.push_back("must be no more than 63 characters");
  if (!value.empty() && !isQualifiedNamePart(value)) errs.push_back(std::string(kLabelValueFmt));
  return errs;
}

// An absent label is not the same as an empty one: has decides first, and the label's value is
// read only when the key was found, as it may be end() otherwise.
bool LabelRequirement::Matches(const LabelSet& labels) const {
  auto it = labels.find(key);
  bool has = it != labels.end();
  auto contains = [&](const std::string& v) { return std::binary_search(values.begin(), values.end(), v); };
  switch (op) {
    case Op::Equals:
    case Op::DoubleEquals:
    case Op::In:
      return has && contains(it->second);
    case Op::NotEquals:
    case Op::NotIn:
      // The negative operators also accept objects that lack the key: "env!=prod" matches an
      // object with no env label.
      return !has || !contains(it->second);
    case Op::Exists:
      return has;
    case Op::DoesNotExist:
      return !has;
    case Op::GreaterThan:
    case Op::LessThan: {
      // The fields are public, so a requirement can be built without makeRequirement; the size
      // test keeps values[0] valid in that case.
      if (!has || values.size() != 1) return false;
      long long have = 0, want = 0;
      const auto& h = it->second;
      auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), have);
      // A label that is not wholly an integer fails both comparisons, so with "size>3" a label of
      // "10" matches and "10Gi" does not.
      if (ec != std::errc() || p != h.data() + h.size()) return false;
      // The result is not tested because makeRequirement has already parsed this value in full.
      std::from_chars(values[0].data(), values[0].data() + values[0].size(), want);
      return op == Op::GreaterThan ? have > want : have < want;
    }
  }
  return false;
}

// The forms with a single value use at(0), which throws if values is empty; requirements from
// makeRequirement have exactly one value there.
std::string LabelRequirement::String() const {
  auto joined = [&] {
    std::string out;
    for (const auto& v : values) {
      if (!out.empty()) out += ',';
      out += v;
    }
    return out;
  };
  switch (op) {
    case Op::Equals:
      return key + "=" + values.at(0);
    case Op::DoubleEquals:
      return key + "==" + values.at(0);
    case Op::NotEquals:
      return key + "!=" + values.at(0);
    case Op::In:
      return key + " in (" + joined() + ")";
    case Op::NotIn:
      return key + " notin (" + joined() + ")";
    case Op::Exists:
      return key;
    case Op::DoesNotExist:
      return "!" + key;
    case Op::GreaterThan:
      return key + ">" + values.at(0);
    case Op::LessThan:
      return key + "<" + values.at(0);
  }
  return key;
}

// Needs a flag of its own, because an empty requirement list already means that everything
// matches.
Selector Selector::Nothing() {
  Selector s;
  s.nothing_ = true;
  return s;
}

// A parser with one token of lookahead: each turn of the loop reads one requirement, then needs a
// comma or the end. i always rests on the next unread token.
Result<Selector> Selector::Parse(std::string_view text) {
  using Op = LabelRequirement::Op;
  Selector sel;
  auto toks = lex(text);
  size_t i = 0;
  // Blank text yields just the End token. Inside the loop End is an error, so this case must be
  // taken first.
  if (toks[0].kind == Tok::End) return sel;
  while (true) {
    std::string key;
    Op op = Op::Exists;
    std::vector<std::string> values;
    if (toks[i].kind == Tok::Not) {
      ++i;
      if (toks[i].kind != Tok::Ident) {
        return Fail(parseError(fmt::format("found '{}', expected: identifier after '!'", tokenText(toks[i]))));
      }
      key = toks[i++].text;
      op = Op::DoesNotExist;
    } else if (toks[i].kind == Tok::Ident) {
      key = toks[i++].text;
      // The token after the key picks the operator and is not consumed for End or Comma, which the
      // check at the bottom of the loop still needs: "a,b" is two Exists requirements.
      switch (toks[i].kind) {
        case Tok::End:
        case Tok::Comma:
          op = Op::Exists;
          break;
        case Tok::Equals:
        case Tok::DoubleEquals:
        case Tok::NotEquals:
        case Tok::Gt:
        case Tok::Lt: {
          Tok k = toks[i++].kind;
          op = k == Tok::Equals         ? Op::Equals
               : k == Tok::DoubleEquals ? Op::DoubleEquals
               : k == Tok::NotEquals    ? Op::NotEquals
               : k == Tok::Gt           ? Op::GreaterThan
                                        : Op::LessThan;
          // A missing value counts as an empty one, so "a=" and "a=,b" require a to be present and
          // empty. For '>' and '<' makeRequirement then refuses it as no integer.
          if (toks[i].kind == Tok::Ident) {
            values.push_back(toks[i++].text);
          } else if (toks[i].kind == Tok::End || toks[i].kind == Tok::Comma) {
            values.push_back("");
          } else {
            return Fail(parseError(fmt::format("found '{}', expected: identifier", tokenText(toks[i]))));
          }
          break;
        }
        case Tok::In:
        case Tok::NotIn: {
          op = toks[i++].kind == Tok::In ? Op::In : Op::NotIn;
          if (toks[i].kind != Tok::Open) {
            return Fail(parseError(fmt::format("found '{}', expected: '('", tokenText(toks[i]))));
          }
          ++i;
          if (toks[i].kind == Tok::Close) {
            values.push_back("");
            ++i;
            break;
          }
          while (true) {
            if (toks[i].kind == Tok::Ident) {
              values.push_back(toks[i++].text);
            } else if (toks[i].kind == Tok::Comma || toks[i].kind == Tok::Close) {
              values.push_back("");
            } else {
              return Fail(parseError(fmt::format("found '{}', expected: ',', ')' or identifier", tokenText(toks[i]))));
            }
            if (toks[i].kind == Tok::Close) {
              ++i;
              break;
            }
            if (toks[i].kind != Tok::Comma) {
              return Fail(parseError(fmt::format("found '{}', expected: ',' or ')'", tokenText(toks[i]))));
            }
            ++i;
          }
          break;
        }
        default:
          return Fail(
              parseError(fmt::format("found '{}', expected: '=', '!=', '==', 'in', notin'", tokenText(toks[i]))));
      }
    } else {
      return Fail(
          parseError(fmt::format("found '{}', expected: !, identifier, or 'end of string'", tokenText(toks[i]))));
    }
    sel.requirements_.push_back(KUBE_TRY(makeRequirement(std::move(key), op, std::move(values))));
    if (toks[i].kind == Tok::End) break;
    // Refuses leftovers after a complete requirement, such as "a=b c" or "!a=b".
    if (toks[i].kind != Tok::Comma) {
      return Fail(parseError(fmt::format("found '{}', expected: ',' or 'end of string'", tokenText(toks[i]))));
    }
    // After a comma another requirement must follow: for "a," the next turn finds End and fails.
    ++i;
  }
  // The stable sort keeps requirements on the same key in input order: "b=1,a>1,a<9" becomes a>1,
  // a<9, b=1.
  std::stable_sort(sel.requirements_.begin(), sel.requirements_.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  return sel;
}

// Entries of matchLabels and matchExpressions go into one list, and all of them must hold. One bad
// entry fails the whole conversion.
Result<Selector> Selector::FromJson(const Json& selector) {
  using Op = LabelRequirement::Op;
  // Null and {} are opposites: null matches no object, while {} leaves the requirement list empty
  // and matches every object.
  if (selector.is_null()) return Nothing();
  if (!selector.is_object()) return Fail("label selector must be an object", ErrorKind::Invalid);
  Selector sel;
  if (auto it = selector.find("matchLabels"); it != selector.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail("matchLabels values must be strings", ErrorKind::Invalid);
      sel.requirements_.push_back(KUBE_TRY(makeRequirement(k, Op::Equals, {v.get<std::string>()})));
    }
  }
  if (auto it = selector.find("matchExpressions"); it != selector.end() && it->is_array()) {
    for (const auto& expr : *it) {
      std::string key = NestedStringOr(expr, {"key"});
      std::string opName = NestedStringOr(expr, {"operator"});
      std::vector<std::string> values;
      // values may be absent. The list then stays empty, which makeRequirement accepts for Exists
      // and DoesNotExist and refuses for In and NotIn.
      if (auto vs = expr.find("values"); vs != expr.end() && vs->is_array()) {
        for (const auto& v : *vs) {
          if (v.is_string()) values.push_back(v.get<std::string>());
        }
      }
      // Only these four spellings are accepted, case included; the integer comparisons can be
      // written in selector text alone.
      Op op;
      if (opName == "In") {
        op = Op::In;
      } else if (opName == "NotIn") {
        op = Op::NotIn;
      } else if (opName == "Exists") {
        op = Op::Exists;
      } else if (opName == "DoesNotExist") {
        op = Op::DoesNotExist;
      } else {
        return Fail(fmt::format("\"{}\" is not a valid label selector operator", opName), ErrorKind::Invalid);
      }
      sel.requirements_.push_back(KUBE_TRY(makeRequirement(std::move(key), op, std::move(values))));
    }
  }
  std::stable_sort(sel.requirements_.begin(), sel.requirements_.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  return sel;
}

// The flag is tested first because std::all_of returns true for an empty list, which is how
// Everything matches.
bool Selector::Matches(const LabelSet& labels) const {
  if (nothing_) return false;
  return std::all_of(requirements_.begin(), requirements_.end(),
                     [&](const LabelRequirement& r) { return r.Matches(labels); });
}

// Nothing holds no requirements, so it gives the same empty text as Everything; IsNothing tells
// them apart.
std::string Selector::String() const {
  std::string out;
  for (const auto& r : requirements_) {
    if (!out.empty()) out += ',';
    out += r.String();
  }
  return out;
}

// Each comma-separated term becomes one Term, with spaces trimmed around the term, its field and
// its value. Blank text gives no terms and so matches everything.
Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  FieldSelector sel;
  size_t start = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  if (trim(text).empty()) return sel;
  // start may equal the size after a trailing comma. The loop then still runs and reads an empty
  // term, so "metadata.name=x," is an error.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view term = trim(text.substr(start, comma == text.npos ? text.npos : comma - start));
    Term t;
    // The order of the searches matters, since both longer operators contain '='. Trying '=' first
    // would split "metadata.name!=x" into the field "metadata.name!" and the value "x".
    size_t pos;
    // NOLINTNEXTLINE(bugprone-assignment-in-if-condition): one find per operator, tried in order
    if ((pos = term.find("!=")) != term.npos) {
      t.field = trim(term.substr(0, pos));
      t.value = trim(term.substr(pos + 2));
      t.negated = true;
      // NOLINTNEXTLINE(bugprone-assignment-in-if-condition): one find per operator, tried in order
    } else if ((pos = term.find("==")) != term.npos) {
      t.field = trim(term.substr(0, pos));
      t.value = trim(term.substr(pos + 2));
      // NOLINTNEXTLINE(bugprone-assignment-in-if-condition): one find per operator, tried in order
    } else if ((pos = term.find('=')) != term.npos) {
      t.field = trim(term.substr(0, pos));
      t.value = trim(term.substr(pos + 1));
    } else {
      return Fail(fmt::format("invalid selector: '{}'; can't understand '{}'", text, term), ErrorKind::BadRequest);
    }
    // Matches takes any field other than metadata.name to be the namespace, so a newly accepted
    // field needs a change there too.
    if (t.field != "metadata.name" && t.field != "metadata.namespace") {
      return Fail(fmt::format("field label not supported: {}", t.field), ErrorKind::BadRequest);
    }
    sel.terms_.push_back(std::move(t));
    if (comma == text.npos) break;
    start = comma + 1;
  }
  return sel;
}

bool FieldSelector::Matches(std::string_view name, std::string_view namespace_) const {
  for (const auto& t : terms_) {
    std::string_view have = t.field == "metadata.name" ? name : namespace_;
    // A term fails when equality and negation agree: equal under "!=", or different under "=". For
    // "metadata.name!=x", the name x gives true == true and is refused.
    if ((have == t.value) == t.negated) return false;
  }
  return true;
}

// Negated terms are skipped, as they rule a value out without fixing one. With several "=" terms
// on the field the first one is returned, and an optional holding an empty string differs from no
// requirement at all.
std::optional<std::string> FieldSelector::RequiredValue(std::string_view field) const {
  for (const auto& t : terms_) {
    if (t.field == field && !t.negated) return t.value;
  }
  return std::nullopt;
}

}  // namespace kube
