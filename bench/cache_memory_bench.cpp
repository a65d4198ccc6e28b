// Resident memory of the informer store per byte of cached JSON, for violation-sized
// objects, and the cost of listing them. Prints figures; asserts nothing.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kube/cache/store.h"

namespace {

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string violationJson(int i) {
  kube::Json entries = kube::Json::array();
  for (int e = 0; e < 3; ++e) {
    entries.push_back({{"policyUid", fmt::format("policy-uid-{:08d}", e)},
                       {"policyVersion", "7"},
                       {"policyDefinitionName", "k8srequiredlabels"},
                       {"enforcementAction", "deny"},
                       {"message", fmt::format("you must provide labels: {{\"owner\"}} ({})", i)},
                       {"auditTimestamp", "2026-12-15T10:00:00Z"}});
  }
  kube::Json obj = {
      {"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
      {"kind", "OpaViolation"},
      {"metadata",
       {{"name", fmt::format("deployment-apps-v1-team-{}-web-{}", i % 200, i)},
        {"namespace", fmt::format("team-{}", i % 200)},
        {"uid", fmt::format("3f0e2a4c-0000-4000-8000-{:012d}", i)},
        {"resourceVersion", std::to_string(100000 + i)},
        {"creationTimestamp", "2026-12-15T10:00:00Z"},
        {"ownerReferences",
         {{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
           {"kind", "OpaPolicy"},
           {"name", "require-owner-label"},
           {"uid", "8c1d0e7a-1111-4222-8333-444455556666"}}}}}},
      {"spec",
       {{"involvedObject",
         {{"group", "apps"}, {"version", "v1"}, {"kind", "Deployment"},
          {"name", fmt::format("web-{}", i)}, {"namespace", fmt::format("team-{}", i % 200)}}}}},
      {"status", {{"statusViolations", entries}}}};
  return kube::DumpJson(obj);
}

}  // namespace

int main() {
  constexpr int kObjects = 50000;
  std::vector<std::string> texts;
  texts.reserve(kObjects);
  std::size_t bytes = 0;
  for (int i = 0; i < kObjects; ++i) {
    texts.push_back(violationJson(i));
    bytes += texts.back().size();
  }
  long before = residentKiB();
  kube::Store store;
  for (const auto& text : texts) {
    kube::Json obj = kube::ParseJson(text).value();
    kube::StripForCache(obj);
    store.Upsert(std::make_shared<const kube::Json>(std::move(obj)));
  }
  long after = residentKiB();
  double json_mib = bytes / 1048576.0;
  double rss_mib = (after - before) / 1024.0;
  fmt::print("cache store: {} objects, {:.1f} MiB of JSON, resident +{:.1f} MiB ({:.1f}x)\n",
             kObjects, json_mib, rss_mib, rss_mib / json_mib);

  auto time = [&](const char* what, auto fn) {
    constexpr int kRounds = 20;
    auto start = std::chrono::steady_clock::now();
    std::size_t n = 0;
    for (int r = 0; r < kRounds; ++r) n += fn();
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                  .count() / kRounds;
    fmt::print("{}: {:.0f} us per call ({} objects)\n", what, us, n / kRounds);
  };
  time("list all namespaces", [&] { return store.List().size(); });
  time("list one namespace", [&] { return store.List("team-7").size(); });
  time("get one object", [&] { return store.Get("team-7", "deployment-apps-v1-team-7-web-7") ? 1u : 0u; });
  return 0;
}
