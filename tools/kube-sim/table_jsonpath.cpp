/*
 * Parses a printer column's path into a list of steps and runs them over a JSON document.
 * JsonPath::Parse drives a Parser that moves one cursor through the text, and Find hands the steps
 * to evaluate, which feeds the values selected by one step into the next. Filters nest: their
 * inner path is parsed by the same steps method and tested by the same evaluate. Results are
 * pointers into the document, so it must outlive them and stay unchanged. JsonPathText renders a
 * selected value as cell text.
 */
#include "table_jsonpath.h"

#include <cctype>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace kube::sim {

// One selector of a path. A filter holds the relative path it tests and, unless it only
// tests existence, the operator and the literal it compares against.
struct JsonPath::Step {
  // `field` is read for Field steps and `index` for Index steps; the members after them belong to
  // Filter.
  enum class Kind { Field, Index, Wildcard, Recursive, Filter } kind;
  std::string field;
  long long index = 0;
  std::vector<std::shared_ptr<const Step>> filterPath;
  std::string op;
  Json literal;
};

namespace {

using StepPtr = std::shared_ptr<const JsonPath::Step>;
using Kind = JsonPath::Step::Kind;

Error pathError(std::string_view text, std::string_view why) {
  return Error(fmt::format("unrecognized column definition \"{}\": {}", text, why), ErrorKind::Invalid);
}

StepPtr makeStep(Kind kind, std::string field = {}, long long index = 0) {
  auto s = std::make_shared<JsonPath::Step>();
  s->kind = kind;
  s->field = std::move(field);
  s->index = index;
  return s;
}

// The characters that end an unquoted name or literal. A key holding one of them, such as "a.b",
// needs a backslash or the quoted bracket form.
bool isTerminator(char c) {
  return c == '.' || c == '[' || c == ']' || c == ' ' || c == '\t' || c == ',' || c == '(' || c == ')' || c == '=' ||
         c == '!' || c == '<' || c == '>' || c == '{' || c == '}';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Parses steps until the end or, inside a filter, an operator or the closing parenthesis.
  Result<std::vector<StepPtr>> steps(bool inFilter) {
    std::vector<StepPtr> out;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // The stop character is left unread, so filter() can see whether an operator or the closing
      // parenthesis follows. An immediate stop gives an empty path, which selects the element
      // itself.
      if (inFilter && (c == ')' || c == ' ' || c == '=' || c == '!' || c == '<' || c == '>')) break;
      if (c == '.') {
        ++pos_;
        if (peek() == '.') {
          ++pos_;
          out.push_back(makeStep(Kind::Recursive));
          // "..[" has no name after the dots, so the bracket is read on the next turn; "..name"
          // falls through and adds a Field step after the Recursive one.
          if (peek() == '[') continue;
        }
        if (peek() == '*') {
          ++pos_;
          out.push_back(makeStep(Kind::Wildcard));
          continue;
        }
        auto name = fieldName();
        if (name.empty()) {
          // A trailing "." selects the current value, as ".spec." does in kubectl.
          if (pos_ >= text_.size()) break;
          return Fail(pathError(text_, "empty field name"));
        }
        out.push_back(makeStep(Kind::Field, std::move(name)));
      } else if (c == '[') {
        ++pos_;
        auto step = KUBE_TRY(bracket());
        out.push_back(std::move(step));
      } else {
        return Fail(pathError(text_, fmt::format("unexpected \"{}\"", c)));
      }
    }
    return out;
  }

  bool done() const { return pos_ >= text_.size(); }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skipSpace() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }

  std::string fieldName() {
    std::string name;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      // An escaped character is taken literally before the terminator test, so `.a\.b` reads as
      // the single key "a.b".
      if (c == '\\' && pos_ + 1 < text_.size()) {
        name += text_[pos_ + 1];
        pos_ += 2;
        continue;
      }
      if (isTerminator(c)) break;
      name += c;
      ++pos_;
    }
    return name;
  }

  Result<std::string> quoted() {
    char quote = text_[pos_++];
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      out += text_[pos_++];
    }
    if (pos_ >= text_.size()) return Fail(pathError(text_, "unterminated quoted string"));
    ++pos_;
    return out;
  }

  // Reads one selector with the cursor just past "[" and leaves it past "]". An index is what
  // remains once the other forms are ruled out, so slices and unions fail: "[0:2]" reads 0 and
  // then misses the "]".
  Result<StepPtr> bracket() {
    skipSpace();
    char c = peek();
    StepPtr step;
    if (c == '\'' || c == '"') {
      step = makeStep(Kind::Field, KUBE_TRY(quoted()));
    } else if (c == '*') {
      ++pos_;
      step = makeStep(Kind::Wildcard);
    } else if (c == '?') {
      step = KUBE_TRY(filter());
    } else {
      std::size_t start = pos_;
      if (peek() == '-') ++pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
      std::string digits(text_.substr(start, pos_ - start));
      if (digits.empty() || digits == "-") return Fail(pathError(text_, "unsupported array selector"));
      step = makeStep(Kind::Index, {}, std::stoll(digits));
    }
    skipSpace();
    if (peek() != ']') return Fail(pathError(text_, "missing \"]\""));
    ++pos_;
    return step;
  }

  // For `[?(@.type=="Ready")]` the result holds a path of one Field step "type", the operator "=="
  // and the literal "Ready". With no operator, op stays empty and marks an existence test.
  Result<StepPtr> filter() {
    ++pos_;  // '?'
    if (peek() != '(') return Fail(pathError(text_, "a filter needs \"(\""));
    ++pos_;
    skipSpace();
    if (peek() != '@') return Fail(pathError(text_, "a filter starts at \"@\""));
    ++pos_;
    auto step = std::make_shared<JsonPath::Step>();
    step->kind = Kind::Filter;
    step->filterPath = KUBE_TRY(steps(true));
    skipSpace();
    if (peek() != ')') {
      // The whole run of operator characters is taken before it is checked, so "=" and "===" are
      // refused rather than read in part.
      std::size_t start = pos_;
      while (peek() == '=' || peek() == '!' || peek() == '<' || peek() == '>') ++pos_;
      step->op = std::string(text_.substr(start, pos_ - start));
      if (step->op != "==" && step->op != "!=" && step->op != "<" && step->op != ">" && step->op != "<=" &&
          step->op != ">=") {
        return Fail(pathError(text_, "unsupported filter operator"));
      }
      skipSpace();
      step->literal = KUBE_TRY(literal());
      skipSpace();
    }
    if (peek() != ')') return Fail(pathError(text_, "missing \")\""));
    ++pos_;
    return StepPtr(step);
  }

  Result<Json> literal() {
    char c = peek();
    if (c == '\'' || c == '"') return Json(KUBE_TRY(quoted()));
    std::size_t start = pos_;
    while (pos_ < text_.size() && !isTerminator(text_[pos_])) ++pos_;
    // "." belongs to a number such as 1.5.
    while (peek() == '.' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1]))) {
      ++pos_;
      while (pos_ < text_.size() && !isTerminator(text_[pos_])) ++pos_;
    }
    std::string word(text_.substr(start, pos_ - start));
    if (word == "true") return Json(true);
    if (word == "false") return Json(false);
    // A bare word other than true or false must be a JSON number, so null and unquoted text are
    // refused.
    auto parsed = ParseJson(word);
    if (!parsed || !parsed->is_number()) return Fail(pathError(text_, "unsupported filter value"));
    return *parsed;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Appends the value before its descendants. Including the value itself lets "..name" match a key
// at the top: for {"a":{"name":1},"name":2} it selects 2, then 1.
void collectAll(const Json& v, std::vector<const Json*>& out) {
  out.push_back(&v);
  if (v.is_object() || v.is_array()) {
    for (const auto& child : v) collectAll(child, out);
  }
}

std::vector<const Json*> evaluate(const std::vector<StepPtr>& steps, std::vector<const Json*> current);

// Gives nothing when the two types differ or have no comparison, which is distinct from unequal.
// Numbers meet as doubles, so 1 equals 1.0.
std::optional<int> compare(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.get<double>(), y = b.get<double>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    auto& x = a.get_ref<const std::string&>();
    auto& y = b.get_ref<const std::string&>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_boolean() && b.is_boolean()) return a == b ? 0 : 1;
  return std::nullopt;
}

// One matching value is enough when the inner path selects several. When it selects none, a
// comparison fails even for "!=".
bool passes(const JsonPath::Step& f, const Json& element) {
  auto found = evaluate(f.filterPath, {&element});
  if (f.op.empty()) return !found.empty();
  for (const Json* v : found) {
    auto c = compare(*v, f.literal);
    if (!c) {
      // Values that cannot be compared count as unequal, so "!=" holds and the other operators do
      // not.
      if (f.op == "!=") return true;
      continue;
    }
    if ((f.op == "==" && *c == 0) || (f.op == "!=" && *c != 0) || (f.op == "<" && *c < 0) || (f.op == ">" && *c > 0) ||
        (f.op == "<=" && *c <= 0) || (f.op == ">=" && *c >= 0)) {
      return true;
    }
  }
  return false;
}

// A value of the wrong shape for a step adds nothing to the next list, so once the list is empty
// it runs through the remaining steps and comes out empty.
std::vector<const Json*> evaluate(const std::vector<StepPtr>& steps, std::vector<const Json*> current) {
  for (const auto& step : steps) {
    std::vector<const Json*> next;
    for (const Json* v : current) {
      switch (step->kind) {
        case Kind::Field:
          if (v->is_object()) {
            if (auto it = v->find(step->field); it != v->end()) next.push_back(&*it);
          }
          break;
        case Kind::Index:
          if (v->is_array()) {
            long long n = static_cast<long long>(v->size());
            // On three elements, -1 becomes 2, and -4 becomes -1, which the range check drops.
            long long i = step->index < 0 ? n + step->index : step->index;
            if (i >= 0 && i < n) next.push_back(&(*v)[static_cast<std::size_t>(i)]);
          }
          break;
        case Kind::Wildcard:
          if (v->is_object() || v->is_array()) {
            for (const auto& child : *v) next.push_back(&child);
          }
          break;
        case Kind::Recursive:
          collectAll(*v, next);
          break;
        case Kind::Filter:
          if (v->is_array()) {
            for (const auto& element : *v) {
              if (passes(*step, element)) next.push_back(&element);
            }
          }
          break;
      }
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

Result<JsonPath> JsonPath::Parse(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '$') body.remove_prefix(1);
  // Requiring a selector at the start refuses plain text such as "spec.x" and a bare "$".
  if (body.empty() || (body.front() != '.' && body.front() != '[')) {
    return Fail(pathError(text, "a column path starts with \".\""));
  }
  Parser parser(body);
  JsonPath path;
  path.steps_ = KUBE_TRY(parser.steps(false));
  if (!parser.done()) return Fail(pathError(text, "unexpected text"));
  return path;
}

std::vector<const Json*> JsonPath::Find(const Json& doc) const { return evaluate(steps_, {&doc}); }

std::string JsonPathText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A null that is present prints this text, unlike a path that selects nothing, for which
  // CustomColumnCell gives a null cell.
  if (value.is_null()) return "<no value>";
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Go prints a whole float64 without a fraction, and exponents from 1e21 on.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
    return DumpJson(value);
  }
  if (value.is_object() || value.is_array()) {
    // Go's encoder escapes these three for safe embedding in HTML.
    std::string out;
    // These characters occur in JSON text only inside strings, so replacing them byte by byte
    // keeps it valid JSON.
    for (char c : DumpJson(value)) {
      if (c == '<')
        out += "\\u003c";
      else if (c == '>')
        out += "\\u003e";
      else if (c == '&')
        out += "\\u0026";
      else
        out += c;
    }
    return out;
  }
  return DumpJson(value);
}

}  // namespace kube::sim
