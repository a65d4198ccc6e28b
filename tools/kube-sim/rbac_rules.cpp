/*
 * Reads policy rules from role objects and answers two questions about them: whether a rule allows
 * a request, and which granted rules a set of held rules does not cover. RuleAllows matches one
 * rule against one request. MissingRules splits each granted rule into its smallest parts and
 * looks for a single held rule covering each part, so different parts may be covered by different
 * rules. Nothing here keeps state or reads the store.
 */
#include "rbac_rules.h"

#include <algorithm>

namespace kube::sim {

namespace {

// A missing or non-array key gives an empty list, and entries that are not strings are dropped.
std::vector<std::string> strings(const Json& rule, const char* key) {
  std::vector<std::string> out;
  auto it = rule.find(key);
  if (it == rule.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool matchesOrStar(const std::vector<std::string>& list, const std::string& item) {
  return has(list, "*") || has(list, item);
}

bool resourceMatches(const PolicyRule& rule, const std::string& combined, const std::string& subresource) {
  for (const auto& r : rule.resources) {
    if (r == "*" || r == combined) return true;
    if (!subresource.empty() && r.size() == subresource.size() + 2 && r.starts_with("*/") && r.ends_with(subresource)) {
      return true;
    }
  }
  return false;
}

bool urlMatches(const std::vector<std::string>& urls, const std::string& path) {
  for (const auto& u : urls) {
    if (u == "*" || u == path) return true;
    if (u.ends_with("*")) {
      std::string prefix = u;
      while (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
      if (path.starts_with(prefix)) return true;
    }
  }
  return false;
}

// One owner rule covering a servant rule that names a single verb, group, resource and at
// most one name or URL.
bool ruleCovers(const PolicyRule& owner, const PolicyRule& one) {
  // A granted "*" is compared as a plain word, so only a held "*" covers it; listing many verbs
  // does not. The first elements exist because breakdown fills them.
  if (!matchesOrStar(owner.verbs, one.verbs[0])) return false;
  if (!one.nonResourceURLs.empty()) return urlMatches(owner.nonResourceURLs, one.nonResourceURLs[0]);
  if (!matchesOrStar(owner.apiGroups, one.apiGroups[0])) return false;
  const std::string& res = one.resources[0];
  bool resourceOk = has(owner.resources, "*") || has(owner.resources, res);
  if (!resourceOk) {
    auto slash = res.find('/');
    if (slash != std::string::npos) {
      std::string sub = res.substr(slash + 1);
      // "*/sub" in the owner covers "x/sub"; "x/*" is covered only by itself or "*".
      resourceOk = sub != "*" && has(owner.resources, "*/" + sub);
    }
  }
  if (!resourceOk) return false;
  // No names means all names. A held rule limited to names therefore cannot cover a granted rule
  // without any.
  if (owner.resourceNames.empty()) return true;
  return !one.resourceNames.empty() && has(owner.resourceNames, one.resourceNames[0]);
}

// Splits a rule into rules of one verb, group, resource and name each.
std::vector<PolicyRule> breakdown(const PolicyRule& rule) {
  std::vector<PolicyRule> out;
  for (const auto& verb : rule.verbs) {
    for (const auto& url : rule.nonResourceURLs) out.push_back({{verb}, {}, {}, {}, {url}});
    for (const auto& group : rule.apiGroups) {
      for (const auto& res : rule.resources) {
        if (rule.resourceNames.empty()) out.push_back({{verb}, {group}, {res}, {}, {}});
        for (const auto& name : rule.resourceNames) out.push_back({{verb}, {group}, {res}, {name}, {}});
      }
    }
  }
  return out;
}

}  // namespace

std::vector<PolicyRule> RulesOf(const Json& role) {
  std::vector<PolicyRule> out;
  auto it = role.find("rules");
  if (it == role.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    // Filled by position, so this order must follow the fields of PolicyRule.
    out.push_back({strings(r, "verbs"), strings(r, "apiGroups"), strings(r, "resources"), strings(r, "resourceNames"),
                   strings(r, "nonResourceURLs")});
  }
  return out;
}

bool RuleAllows(const AuthzAttributes& attrs, const PolicyRule& rule) {
  if (!matchesOrStar(rule.verbs, attrs.verb)) return false;
  if (!attrs.resourceRequest) return urlMatches(rule.nonResourceURLs, attrs.path);
  std::string combined = attrs.subresource.empty() ? attrs.resource : attrs.resource + "/" + attrs.subresource;
  // With resourceNames set, the request's name must be listed, so a list without a name normally
  // fails; AuthzAttributesOf can supply one from the field selector.
  return matchesOrStar(rule.apiGroups, attrs.group) && resourceMatches(rule, combined, attrs.subresource) &&
         (rule.resourceNames.empty() || has(rule.resourceNames, attrs.name));
}

std::vector<PolicyRule> MissingRules(const std::vector<PolicyRule>& owner, const std::vector<PolicyRule>& servant) {
  std::vector<PolicyRule> missing;
  for (const auto& rule : servant) {
    for (auto& one : breakdown(rule)) {
      if (std::any_of(owner.begin(), owner.end(), [&](const PolicyRule& o) { return ruleCovers(o, one); })) continue;
      // Missing parts that differ only in the verb are folded together, so get and list on the
      // same deployments resource become one entry with two verbs. Parts with a name or URL stay
      // separate.
      auto same = std::find_if(missing.begin(), missing.end(), [&](const PolicyRule& m) {
        return one.resourceNames.empty() && one.nonResourceURLs.empty() && m.resourceNames.empty() &&
               m.nonResourceURLs.empty() && m.apiGroups == one.apiGroups && m.resources == one.resources;
      });
      if (same == missing.end()) {
        missing.push_back(std::move(one));
      } else if (!has(same->verbs, one.verbs[0])) {
        same->verbs.push_back(one.verbs[0]);
      }
    }
  }
  return missing;
}

}  // namespace kube::sim
