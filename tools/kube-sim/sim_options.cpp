/*
 * Turns kube-sim's arguments into a SimOptions, starting from the defaults in the struct. One loop
 * walks the arguments, splits each into a flag name and an optional inline value, and hands the
 * text to small helpers that check booleans, counts and A/B pairs. The first bad argument ends the
 * parse with an Invalid error. Rules that span several flags are checked after the loop, because
 * flags may come in any order. A flag given twice keeps its last value, except the two that append
 * to a list.
 */
#include "sim_options.h"

#include <charconv>

#include <fmt/format.h>

namespace kube::sim {

namespace {

// Accepts the spellings Go's strconv.ParseBool does, so "yes" or "tRUE" is an error rather than
// false.
Result<bool> parseBool(const std::string& flag, const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return Fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", v, flag), ErrorKind::Invalid);
}

Result<long long> parseInt(const std::string& flag, const std::string& v) {
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it can't use, so the end pointer must be checked too:
  // "10s" parses as 10 but leaves p at the "s" and is refused. Empty text and overflow show up in
  // ec. Negative numbers are refused here, which lets the caller cast the result to an unsigned
  // size.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) {
    return Fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", v, flag), ErrorKind::Invalid);
  }
  return n;
}

// A value of the form A/B with both parts non-empty.
Result<std::string> slashPair(const std::string& flag, const std::string& v, const char* want) {
  auto slash = v.find('/');
  // Exactly one slash, not at either end: "a/b" passes, while "/b", "a/" and "a/b/c" fail. The end
  // test comes before the second find, so that search starts inside the text.
  if (slash == std::string::npos || slash == 0 || slash + 1 == v.size() ||
      v.find('/', slash + 1) != std::string::npos) {
    return Fail(fmt::format("invalid value \"{}\" for flag -{}: want {}", v, flag, want), ErrorKind::Invalid);
  }
  return v;
}

}  // namespace

std::string SimUsage() {
  return "Usage of kube-sim:\n"
         "  -listen HOST:PORT         address to serve on (default 127.0.0.1:0, a free port)\n"
         "  -kubeconfig-out FILE      write a kubeconfig for clients once serving\n"
         "  -admin-kubeconfig-out FILE  write a kubeconfig whose token may do anything\n"
         "  -rbac NAMESPACE/NAME      the -kubeconfig-out token is this service account's, authorized by RBAC\n"
         "  -insecure-http            serve plain HTTP without authentication\n"
         "  -version vX.Y.Z           server version reported by /version (default v1.31.0)\n"
         "  -api-group NAME/VERSION   serve an extra API group without resources (repeatable)\n"
         "  -gatekeeper               install Gatekeeper's CRDs and act as its template controller\n"
         "  -crds DIR                 load every CRD manifest of a folder at start (repeatable)\n"
         "  -history-size N           watch events kept for re-watches (default 100000)\n"
         "  -bookmark-interval SECS   seconds between watch bookmarks (default 60)\n";
}

Result<SimOptions> ParseSimOptions(const std::vector<std::string>& args) {
  SimOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Must come before the dash handling below, which would read "--" as a flag with an empty
    // name. Arguments after it are not looked at.
    if (a == "--") break;
    // A lone "-" is refused here as well, which guarantees that a[1] exists below.
    if (a.size() < 2 || a[0] != '-') {
      return Fail(fmt::format("unexpected argument \"{}\"", a), ErrorKind::Invalid);
    }
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first "=", so a value may itself contain one: "-listen=a=b" gives name
    // "listen" and value "a=b". hasValue tells "-listen=" (an empty value) from "-listen" (value
    // in the next argument).
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto takeValue = [&]() -> Result<std::string> {
      if (hasValue) return value;
      if (i + 1 >= args.size()) {
        return Fail(fmt::format("flag needs an argument: -{}", name), ErrorKind::Invalid);
      }
      // Advances the loop's own index, so the value is not parsed again as a flag. It is taken
      // even if it starts with a dash.
      return args[++i];
    };
    if (name == "help" || name == "h") {
      o.help = true;
    } else if (name == "listen") {
      o.listen = KUBE_TRY(takeValue());
    } else if (name == "kubeconfig-out") {
      o.kubeconfigOut = KUBE_TRY(takeValue());
    } else if (name == "admin-kubeconfig-out") {
      o.adminKubeconfigOut = KUBE_TRY(takeValue());
    } else if (name == "rbac") {
      o.rbac = KUBE_TRY(slashPair(name, KUBE_TRY(takeValue()), "NAMESPACE/NAME"));
    } else if (name == "insecure-http") {
      // A boolean never takes the next argument: in "-insecure-http false" the flag becomes true
      // and "false" is then refused as an unexpected argument.
      o.insecureHttp = hasValue ? KUBE_TRY(parseBool(name, value)) : true;
    } else if (name == "gatekeeper") {
      o.gatekeeper = hasValue ? KUBE_TRY(parseBool(name, value)) : true;
    } else if (name == "version") {
      o.version = KUBE_TRY(takeValue());
    } else if (name == "api-group") {
      o.apiGroups.push_back(KUBE_TRY(slashPair(name, KUBE_TRY(takeValue()), "NAME/VERSION")));
    } else if (name == "crds") {
      o.crdDirs.push_back(KUBE_TRY(takeValue()));
    } else if (name == "history-size") {
      // Zero gets through here; Store's constructor raises a limit of 0 to 1.
      o.historySize = static_cast<std::size_t>(KUBE_TRY(parseInt(name, KUBE_TRY(takeValue()))));
    } else if (name == "bookmark-interval") {
      o.bookmarkInterval = std::chrono::seconds(KUBE_TRY(parseInt(name, KUBE_TRY(takeValue()))));
    } else {
      return Fail(fmt::format("flag provided but not defined: -{}", name), ErrorKind::Invalid);
    }
  }
  if (!o.rbac.empty() && o.insecureHttp) {
    return Fail("-rbac needs tokens, so it cannot be used with -insecure-http", ErrorKind::Invalid);
  }
  return o;
}

}  // namespace kube::sim
