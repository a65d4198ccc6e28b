// The cost of mirroring one policy's audit while many other policies' OpaViolation objects
// sit in the cache: one pass of a policy with 1,000 violations beside 50,000 objects of
// 500 other policies, then passes whose audit changed only its time. Counts the thread's
// CPU time, its heap allocations, the objects the cleaning visited and the API writes,
// through the field index and, for comparison, through a list of every object. Prints
// figures; asserts nothing.
//
//   violation_mirroring_bench [other objects, default 50000] [violations, default 1000]
// The counting operator new below pairs malloc with free; g++ 12 takes every inlined
// delete for a mismatch with it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "apis/apis.h"
#include "controller/opapolicy/opapolicy_internal.h"
#include "kube/client/direct_client.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "kube/log/global.h"
#include "support/bench_support.h"
#include "support/kube_sim_process.h"
#include "support/samples.h"

// Heap allocations of the calling thread.
namespace {
// One counter per thread, so what the manager's and loaders' threads allocate does not show up in
// a pass measured on the main thread.
thread_local long tAllocations = 0;
}  // namespace

// Replaces the global operator new for the whole program; the standard array form forwards here
// and is counted too. malloc(0) may return null, which would be taken for exhausted memory, so at
// least one byte is requested.
void* operator new(std::size_t size) {
  ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both the plain and the sized delete have to
// release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using kube::Json;
namespace opapolicy = rulewarden::opapolicy;

// Shared by the loaded objects and the audit's violations, so each namespace an object names has
// been created beforehand.
constexpr int kNamespaces = 50;
// The loaded objects are dealt out by remainder: 50,000 of them give each policy 100.
constexpr int kOtherPolicies = 500;
// Sent by the manager's client but not by the bench's own, which lets writes() pick the
// reconciler's requests out of kube-sim's log.
constexpr char kUserAgent[] = "violation-mirroring-bench";
const kube::GroupVersionKind kViolationList{"insight.orrin.corvex.io", "v1alpha1", "OpaViolationList"};
const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};

using bench::eventually;
using bench::threadCpuMillis;

int fail(const std::string& what) { return bench::fail("violation_mirroring_bench", what); }

// One violation object owned by another policy. For i = 1234 and policy = 234 it is
// "other-1234--v1-pod-ns-34" in "ns-34", with policy UID "uid-other-234" and owner "other-234".
// None of these match the measured policy, whose UID is "uid-bench".
Json violationObject(int i, int policy) {
  const std::string name = fmt::format("other-{}--v1-pod-ns-{}", i, i % kNamespaces);
  Json entry = {{"policyUid", fmt::format("uid-other-{}", policy)},
                {"policyVersion", "1"},
                {"policyDefinitionName", "k8srequiredlabels"},
                {"resourceUid", fmt::format("res-other-{}", policy)},
                {"enforcementAction", "deny"},
                {"message", "you must provide labels"},
                {"auditTimestamp", "2024-05-01T10:00:00Z"}};
  return {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
          {"kind", "OpaViolation"},
          {"metadata",
           {{"name", name},
            {"namespace", fmt::format("ns-{}", i % kNamespaces)},
            {"ownerReferences", Json::array({Json{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                                                  {"kind", "OpaPolicy"},
                                                  {"name", fmt::format("other-{}", policy)},
                                                  {"uid", fmt::format("owner-{}", policy)}}})}}},
          {"spec",
           {{"involvedObject",
             {{"group", ""},
              {"version", "v1"},
              {"kind", "Pod"},
              {"name", fmt::format("other-{}", i)},
              {"namespace", fmt::format("ns-{}", i % kNamespaces)}}}}},
          {"status", {{"statusViolations", Json::array({entry})}}}};
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, so such an argument means no other objects here,
  // and one violation on the next line.
  const int others = argc > 1 ? std::max(0, std::atoi(argv[1])) : 50000;
  const int violations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  // Drops all log output, so that writing log lines does not add to the measured cost.
  kube::log::SetGlobal(kube::log::NewProduction(kube::log::AtomicLevel(kube::log::Level::Error),
                                                kube::log::Sink::Func([](std::string_view) {})));

  kube::testing::KubeSimProcess sim({"--gatekeeper", "--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"});
  if (!sim.Ready()) return fail("kube-sim: " + sim.Error());
  auto config = sim.RestConfig();
  if (!config) return fail("connection settings: " + config.error().Message());
  const auto ctx = kube::Context::Background();
  auto admin = kube::NewDirectClient(*config);
  if (!admin) return fail("client: " + admin.error().Message());
  // Talks to kube-sim without the cache; the bench uses it for setup, for audits and for reading
  // the request log.
  kube::DirectClient& direct = **admin;

  for (int n = 0; n < kNamespaces; ++n) {
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", fmt::format("ns-{}", n)}}}};
    if (auto s = direct.Create(ctx, ns); !s) return fail("namespace: " + s.error().Message());
  }
  auto start = Clock::now();
  {
    // The loaders draw indices from one counter, so each object is created exactly once however
    // the threads interleave. The first failure makes the others stop at their next check.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::jthread> loaders;
    for (int t = 0; t < 4; ++t) {
      loaders.emplace_back([&] {
        // Each loader has its own client, so the threads do not share a connection object.
        auto client = kube::NewDirectClient(*config);
        if (!client) return void(failed = true);
        for (int i = next++; i < others && !failed; i = next++) {
          Json obj = violationObject(i, i % kOtherPolicies);
          if (!(*client)->Create(ctx, obj)) failed = true;
        }
      });
    }
    // Destroying the jthreads joins them. Only then is failed final, and the elapsed time printed
    // below covers the whole load.
    loaders.clear();
    if (failed) return fail("loading the other policies' objects failed");
  }
  fmt::print("loaded {} OpaViolation objects of {} other policies in {:.1f} s\n", others, kOtherPolicies,
             std::chrono::duration<double>(Clock::now() - start).count());

  // The constraint kind comes from this template, so it is created first; the intent follows once
  // the kind is served.
  Json tmpl = kube::testing::ReadSample("k8srequiredlabels-template.json");
  if (auto s = direct.Create(ctx, tmpl); !s) return fail("template: " + s.error().Message());
  Json intent = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
  // Gives the measured policy a UID that differs from every "uid-other-N" of the loaded objects.
  intent["metadata"]["annotations"]["orrin.corvex.io/policy-uid"] = "uid-bench";
  intent["metadata"]["annotations"]["orrin.corvex.io/resource-uid"] = "res-bench";
  // The intent carries its constraint as JSON text in spec.policy. It is parsed here for its
  // group, version and kind, which the polling and the audits below need.
  const Json text = *kube::ParseJson(intent["spec"]["policy"].get<std::string>());
  const std::string name = kube::GetName(intent);
  // A kind is not served the moment its template is created, so an empty list request is repeated
  // until it succeeds.
  if (!eventually([&] {
        Json probe = Json::object();
        kube::SetGVK(probe, kube::ListKindOf(kube::GetGVK(text)));
        return direct.List(ctx, probe).has_value();
      })) {
    return fail("the constraint kind is not served");
  }
  if (auto s = direct.Create(ctx, intent); !s) return fail("intent: " + s.error().Message());

  kube::ManagerOptions options;
  options.metrics_bind_address = "0";
  options.scheme = std::make_shared<kube::Scheme>();
  if (auto s = rulewarden::apis::AddToScheme(*options.scheme); !s) return fail("scheme: " + s.error().Message());
  // A copy, so the direct client's configuration keeps its own user agent and the two stay apart
  // in the request log.
  auto writer_config = *config;
  writer_config.user_agent = kUserAgent;
  auto manager = kube::Manager::New(writer_config, options);
  if (!manager) return fail("manager: " + manager.error().Message());
  auto watches = std::make_shared<kube::WatchManager>((*manager)->GetCache(), kube::log::Logger());
  if (auto s = (*manager)->Add(watches); !s) return fail("watch manager: " + s.error().Message());
  auto reconciler = opapolicy::newReconciler(
      **manager, *watches, std::make_shared<kube::EventChannel>(opapolicy::bufferSize), nullptr, "bench-cluster", {});
  if (!reconciler) return fail("reconciler: " + reconciler.error().Message());
  auto [run_ctx, stop] = kube::WithCancel(ctx);
  std::jthread runner([&, run = run_ctx] { (void)(*manager)->Start(run); });
  // Declared after runner and therefore destroyed before it: on every return the context is
  // cancelled first, and the join in runner's destructor can then finish. In the opposite order
  // the join would wait on a manager that was never told to stop.
  const kube::ScopedCancel stop_on_exit(stop);
  // The reconciler reads through the cache, so nothing is reconciled before its first sync.
  if (!(*manager)->GetCache().WaitForCacheSync(ctx)) return fail("cache sync");

  kube::CachedClient& cached = (*manager)->GetClient();
  // Counts the violation objects the cache holds now. A failed list gives -1, which never equals
  // an expected total, so settle() simply polls again.
  auto cachedCount = [&] {
    auto listed = cached.ListShared(ctx, kViolationList);
    return listed ? static_cast<long>(listed->size()) : -1L;
  };
  const kube::Request request{"", name};
  // This pass runs before any audit because audit() reads the constraint from the API and fails if
  // it is not there yet.
  if (auto r = (*reconciler)->Reconcile(ctx, request); !r) return fail("first reconcile: " + r.error().Message());

  // Plays the part of Gatekeeper's audit: writes a status with the given time and message for
  // every violation, then waits until the cache has it. The names and namespaces are the same on
  // each call, so two audits differ only in what the arguments change.
  auto audit = [&](const std::string& timestamp, const std::string& message) -> bool {
    Json constraint = Json::object();
    kube::SetGVK(constraint, kube::GetGVK(text));
    if (!direct.Get(ctx, {"", name}, constraint)) return false;
    Json list = Json::array();
    for (int i = 0; i < violations; ++i) {
      list.push_back({{"group", ""},
                      {"version", "v1"},
                      {"kind", "Pod"},
                      {"name", fmt::format("bench-{}", i)},
                      {"namespace", fmt::format("ns-{}", i % kNamespaces)},
                      {"message", message},
                      {"enforcementAction", "deny"}});
    }
    constraint["status"] = {{"auditTimestamp", timestamp}, {"totalViolations", violations}, {"violations", list}};
    if (!direct.UpdateStatus(ctx, constraint)) return false;
    const std::string version = kube::GetResourceVersion(constraint);
    // Waits for exactly the version just written. Without this, the next pass could read the
    // previous status from the cache and measure the wrong work.
    return eventually([&] {
      auto seen = cached.GetShared(ctx, kube::GetGVK(text), {"", name});
      return seen && kube::GetResourceVersion(**seen) == version;
    });
  };
  bench::SimAdmin sim_admin(direct);
  // Sums the reconciler's creates, updates and deletes since the last reset. The verb is the text
  // before the first space, so a key with a status code such as "update x/status (409)" counts as
  // an update too: these are attempts, not only successes.
  auto writes = [&] {
    long n = 0;
    for (const auto& [key, count] : sim_admin.LoggedByVerb(kUserAgent)) {
      const std::string verb = key.substr(0, key.find(' '));
      if (verb == "create" || verb == "update" || verb == "delete") n += count;
    }
    return n;
  };
  auto resetWrites = [&] { (void)sim_admin.Reset(); };
  struct Pass {
    double cpu_ms;
    long allocations;
    long writes;
    double wall_ms;
  };
  // Runs one reconcile on this thread and measures it. CPU time and allocations cover this thread
  // only, while wall time also includes waiting for kube-sim.
  auto pass = [&](opapolicy::ReconcileOpaPolicy& r) -> std::optional<Pass> {
    // Comes before the counters are read, so the cost of the reset request is not charged to the
    // pass, and writes of earlier passes are not counted again.
    resetWrites();
    const long allocations = tAllocations;
    const double cpu = threadCpuMillis();
    const auto wall = Clock::now();
    auto done = r.Reconcile(ctx, request);
    const double cpu_ms = threadCpuMillis() - cpu;
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - wall).count();
    if (!done) {
      fmt::print(stderr, "reconcile failed: {}\n", done.error().Message());
      return std::nullopt;
    }
    // Braced initialisers are evaluated left to right, so the allocation count is taken before
    // writes() fetches and parses the log, which allocates as well.
    return Pass{cpu_ms, tAllocations - allocations, writes(), wall_ms};
  };
  auto settle = [&](long expected) { return eventually([&] { return cachedCount() == expected; }); };

  // The first audit introduces all the violations, so the pass after it has to create their
  // objects.
  if (!audit("2024-05-01T10:00:00Z", "you must provide labels")) return fail("first audit");
  auto first = pass(**reconciler);
  if (!first) return fail("first pass");
  fmt::print("first pass, {} new violations: cpu {:.1f} ms, wall {:.0f} ms, {} allocations, {} API writes\n",
             violations, first->cpu_ms, first->wall_ms, first->allocations, first->writes);
  // The later passes compare against the cache, so all new objects must be visible first: 51,000
  // in total with the defaults.
  if (!settle(others + violations)) return fail("the cache did not show the new objects");

  // The other policies' objects are not what the cleaning visits: count what it is given.
  opapolicy::ViolationsOfPolicy indexed = *opapolicy::indexViolationsByPolicy(**manager);
  // Grows by the size of each result the index lookup hands out; the list variant never touches
  // it.
  std::atomic<long> visited{0};
  // Wraps the real index lookup and passes its result on unchanged, errors included, so counting
  // does not alter what the reconciler sees.
  auto counting = [&](const kube::Context& c, const std::string& uid) {
    auto found = indexed(c, uid);
    if (found) visited += static_cast<long>(found->size());
    return found;
  };
  auto registrar = watches->NewRegistrar(kUserAgent, std::make_shared<kube::EventChannel>(opapolicy::bufferSize));
  if (!registrar) return fail("registrar");
  // Builds reconcilers that differ only in their lookup, so a difference between their figures
  // comes from how the violations are found. They share the manager's client and the registrar by
  // way of objects that live until main returns.
  auto build = [&](opapolicy::ViolationsOfPolicy lookup) {
    return std::make_unique<opapolicy::ReconcileOpaPolicy>(
        opapolicy::Dependencies{.intent = {.client = cached,
                                           .scheme = (*manager)->GetScheme(),
                                           .detachLock = nullptr,
                                           .clusterUID = "bench-cluster",
                                           .updateClusterUID = {}},
                                .watcher = *registrar,
                                .watchManager = *watches,
                                .violationsOf = std::move(lookup)});
  };
  auto through_index = build(counting);
  // An empty lookup selects the variant that goes through a list of every object.
  auto through_list = build({});

  constexpr int kRounds = 10;
  // Keeps counting across both variants, so no timestamp repeats: the index rounds use 11:01 to
  // 11:10, the list rounds 11:11 to 11:20.
  int minute = 0;
  for (auto [label, r] :
       {std::pair{"field index", through_index.get()}, {"list of every object", through_list.get()}}) {
    double cpu = 0, wall = 0;
    long allocations = 0, written = 0;
    visited = 0;
    for (int i = 0; i < kRounds; ++i) {
      // The message is the one from the first audit, so only the time differs from what the
      // objects already hold.
      if (!audit(fmt::format("2024-05-01T11:{:02}:00Z", ++minute), "you must provide labels")) return fail("audit");
      auto p = pass(*r);
      if (!p) return fail("timestamp-only pass");
      cpu += p->cpu_ms;
      wall += p->wall_ms;
      allocations += p->allocations;
      written += p->writes;
    }
    // Only the index variant has a counted number of visited objects; for the list the total is
    // computed as others plus violations. The mean of the writes is a floating-point division, so
    // one write in ten rounds prints as 0.1 instead of vanishing.
    fmt::print(
        "timestamp-only pass through the {}: cpu {:.2f} ms, wall {:.1f} ms, {} allocations, {} objects visited, "
        "{} API writes (mean of {})\n",
        label, cpu / kRounds, wall / kRounds, allocations / kRounds,
        r == through_index.get() ? fmt::format("{}", visited / kRounds) : fmt::format("{}", others + violations),
        static_cast<double>(written) / kRounds, kRounds);
  }

  // Every message changed: each object is rewritten once.
  if (!audit("2024-05-01T12:00:00Z", "changed")) return fail("changed audit");
  visited = 0;
  // Uses the index variant because its lookup is the one that feeds visited.
  auto changed = pass(*through_index);
  if (!changed) return fail("changed pass");
  fmt::print(
      "pass with every message changed: cpu {:.1f} ms, wall {:.0f} ms, {} allocations, {} objects visited, {} API "
      "writes\n",
      changed->cpu_ms, changed->wall_ms, changed->allocations, visited.load(), changed->writes);
  return 0;
}
