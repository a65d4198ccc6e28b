// The cost of an OpaPolicy reconcile that finds nothing to do: the intent is applied and
// settled, every read comes from the manager's cache, and nothing is written. Measures the
// CPU time of the reconciling thread and the wall time per reconcile, and counts the API
// requests the reconciler made meanwhile. Prints figures; asserts nothing.
//
//   noop_reconcile_bench [timed reconciles, default 2000] [warm-up reconciles, default 300]
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

#include "apis/apis.h"
#include "common/cluster_uid.h"
#include "controller/opapolicy/constraint.h"
#include "controller/opapolicy/opapolicy_internal.h"
#include "controller/util/create_or_update.h"
#include "kube/cache/cached_client.h"
#include "kube/client/direct_client.h"
#include "kube/client/typed_client.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "kube/log/global.h"
#include "support/bench_support.h"
#include "support/kube_sim_process.h"
#include "support/samples.h"

// Reaches the comparison step of a reconcile, which the bench times on its own.
namespace rulewarden::opapolicy {
class ReconcileOpaPolicyTestPeer {
 public:
  static bool isExpectedConstraint(ReconcileOpaPolicy& r, const kube::Context& ctx, const kube::Json& desired) {
    return r.isExpectedConstraint(ctx, desired);
  }
};
}  // namespace rulewarden::opapolicy

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using kube::Json;

using bench::kAgentNamespace;
using bench::kClusterUID;
constexpr char kUserAgent[] = "noop-reconcile-bench";
const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};

using kube::testing::ReadSample;

using bench::eventually;

double threadCpuNanos() { return bench::threadCpuMillis() * 1e6; }

struct Summary {
  double mean, p50, p99, max;
};

Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
  return {sum / static_cast<double>(samples.size()), at(0.50), at(0.99), samples.back()};
}

// Mean thread CPU time of one call of step, over n calls timed as one stretch.
template <class Step>
double meanCpuMicros(int n, Step step) {
  const double start = threadCpuNanos();
  for (int i = 0; i < n; ++i) step();
  return (threadCpuNanos() - start) / 1e3 / n;
}

int fail(const std::string& what) { return bench::fail("noop_reconcile_bench", what); }

}  // namespace

int main(int argc, char** argv) {
  const int timed = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  const int warm_up = argc > 2 ? std::max(0, std::atoi(argv[2])) : 300;
  namespace opapolicy = rulewarden::opapolicy;

  // The agent's production logger, sampling included, with its lines counted and dropped:
  // the figures then carry what logging costs a running agent, but no terminal output.
  static std::atomic<long> log_lines{0};
  kube::log::SetGlobal(kube::log::NewProduction(
      kube::log::AtomicLevel(kube::log::Level::Info),
      kube::log::Sink::Func([](std::string_view) { log_lines.fetch_add(1, std::memory_order_relaxed); })));

  kube::testing::KubeSimProcess sim({"--gatekeeper", "--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"});
  if (!sim.Ready()) return fail("kube-sim: " + sim.Error());
  auto config = sim.RestConfig();
  if (!config) return fail("connection settings: " + config.error().Message());
  auto ctx = kube::Context::Background();

  // What the agent finds in a cluster: its details in "stack-config", a constraint template
  // and an intent that names a constraint of the template's kind.
  auto admin = kube::NewDirectClient(*config);
  if (!admin) return fail("client: " + admin.error().Message());
  kube::DirectClient& direct = **admin;
  if (auto s = bench::createAgentNamespace(ctx, direct); !s) return fail(s.error().Message());
  Json tmpl = ReadSample("k8srequiredlabels-template.json");
  if (auto s = direct.Create(ctx, tmpl); !s) return fail("template: " + s.error().Message());
  if (!eventually([&] {
        Json probe = Json::object();
        kube::SetGVK(probe, {"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabelsList"});
        return direct.List(ctx, probe).has_value();
      })) {
    return fail("the K8sRequiredLabels kind is not served");
  }
  Json intent = ReadSample("opapolicy-k8srequiredlabels.json");
  const std::string name = kube::GetName(intent);
  if (auto s = direct.Create(ctx, intent); !s) return fail("intent: " + s.error().Message());

  // The manager runs the controller as the agent does, cluster UID refresh included.
  rulewarden::clustermetadata::PodNamespaceSources pod_namespace;
  pod_namespace.pod_namespace_env = kAgentNamespace;
  rulewarden::common::UpdateClusterMetadataFunc refresh = [pod_namespace](const kube::Context& c,
                                                                          kube::Client& client) {
    return rulewarden::common::GetLatestClusterUID(c, client, pod_namespace);
  };
  kube::ManagerOptions options;
  options.metrics_bind_address = "0";
  options.scheme = std::make_shared<kube::Scheme>();
  if (auto s = rulewarden::apis::AddToScheme(*options.scheme); !s) return fail("scheme: " + s.error().Message());
  auto manager = kube::Manager::New(*config, options);
  if (!manager) return fail("manager: " + manager.error().Message());
  auto watches = std::make_shared<kube::WatchManager>((*manager)->GetCache(), kube::log::Logger());
  if (auto s = (*manager)->Add(watches); !s) return fail("watch manager: " + s.error().Message());
  if (auto s = opapolicy::Add(**manager, *watches, nullptr, kClusterUID, refresh); !s) {
    return fail("controller: " + s.error().Message());
  }
  auto [run_ctx, stop] = kube::WithCancel(ctx);
  std::jthread runner([&, run = run_ctx] { (void)(*manager)->Start(run); });
  // Declared after the runner, so the manager is told to stop before the runner is joined.
  const kube::ScopedCancel stop_on_exit(stop);

  auto readiness = [&] {
    Json obj = Json::object();
    kube::SetGVK(obj, kOpaPolicy);
    if (!direct.Get(ctx, {"", name}, obj)) return std::string();
    return kube::NestedStringOr(obj, {"status", "computedState"});
  };
  auto start = Clock::now();
  if (!eventually([&] { return readiness() == "Complete"; })) {
    return fail("the intent did not reach Complete (state \"" + readiness() + "\")");
  }
  fmt::print("intent {} Complete after {:.0f} ms\n", name,
             std::chrono::duration<double, std::milli>(Clock::now() - start).count());

  // A reconciler of the bench's own over the manager's cache, writing under its own user
  // agent so that kube-sim's log tells its requests apart.
  auto writer_config = *config;
  writer_config.user_agent = kUserAgent;
  auto writer = kube::NewDirectClient(writer_config);
  if (!writer) return fail("writer: " + writer.error().Message());
  auto client = std::make_shared<kube::CachedClient>((*manager)->GetCache(), *writer);
  auto registrar = watches->NewRegistrar(kUserAgent, std::make_shared<kube::EventChannel>(opapolicy::bufferSize));
  if (!registrar) return fail("registrar: " + registrar.error().Message());
  opapolicy::ReconcileOpaPolicy reconciler({.intent = {.client = *client,
                                                       .scheme = (*manager)->GetScheme(),
                                                       .detachLock = nullptr,
                                                       .clusterUID = kClusterUID,
                                                       .updateClusterUID = refresh},
                                            .watcher = *registrar,
                                            .watchManager = *watches});
  const kube::Request request{"", name};

  // Settled: the controller's own follow-ups (its status write, the constraint's watch
  // event) have reached the cache, so a reconcile from it writes nothing.
  bench::SimAdmin requests(direct);
  if (!eventually([&] {
        if (!requests.Reset()) return false;
        auto r = reconciler.Reconcile(ctx, request);
        return r.has_value() && requests.LoggedRequests(kUserAgent) == 0;
      })) {
    return fail("the intent did not settle: the bench's reconciles still make requests");
  }
  std::this_thread::sleep_for(200ms);

  for (int i = 0; i < warm_up; ++i) (void)reconciler.Reconcile(ctx, request);

  std::vector<double> cpu_us, wall_us;
  cpu_us.reserve(timed);
  wall_us.reserve(timed);
  long failures = 0;
  const long log_before = log_lines.load();
  if (!requests.Reset()) return fail("cannot reset kube-sim's request log");
  for (int i = 0; i < timed; ++i) {
    const auto wall0 = Clock::now();
    const double cpu0 = threadCpuNanos();
    auto r = reconciler.Reconcile(ctx, request);
    const double cpu1 = threadCpuNanos();
    const auto wall1 = Clock::now();
    if (!r || r->requeue) ++failures;
    cpu_us.push_back((cpu1 - cpu0) / 1e3);
    wall_us.push_back(std::chrono::duration<double, std::micro>(wall1 - wall0).count());
  }
  const long bench_requests = requests.LoggedRequests(kUserAgent);
  const long all_requests = requests.LoggedRequests();
  const long logged = log_lines.load() - log_before;

  const Summary cpu = summarize(cpu_us);
  const Summary wall = summarize(wall_us);
  fmt::print("no-op reconciles timed: {} (after {} warm-up), failed or requeued: {}\n", timed, warm_up, failures);
  fmt::print("CPU per reconcile (thread): mean {:.1f} us, p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us\n", cpu.mean,
             cpu.p50, cpu.p99, cpu.max);
  fmt::print("wall per reconcile: mean {:.1f} us, p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us\n", wall.mean, wall.p50,
             wall.p99, wall.max);
  fmt::print("API requests by the reconciler during the timed loop: {}\n", bench_requests);
  fmt::print("API requests by anyone during the timed loop: {}\n", all_requests);
  fmt::print("log lines written during the timed loop: {} (production sampling)\n", logged);

  // The steps of the same reconcile one by one, in its order, through the same clients, so
  // that the figures above can be told apart. Each runs on its own; the sum comes near the
  // whole.
  const auto cpu_of = [&](auto step) { return meanCpuMicros(timed, step); };
  kube::TypedClient typed(*client, (*manager)->GetScheme());
  const kube::ObjectKey intent_key{"", name};
  rulewarden::intents::v1alpha1::OpaPolicy policy;
  if (!typed.Get(ctx, intent_key, policy)) return fail("cannot read the intent from the cache");
  const opapolicy::AddWatchFunc add_watch = [&](const kube::Context& c, const kube::GroupVersionKind& gvk) {
    return (*registrar)->AddWatch(c, gvk);
  };
  auto desired = opapolicy::desiredConstraint(policy, add_watch);
  if (!desired) return fail("desired constraint: " + desired.error().Message());
  const kube::GroupVersionKind constraint_kind = kube::GetGVK(*desired);
  const kube::ObjectKey constraint_key{kube::GetNamespace(*desired), kube::GetName(*desired)};

  fmt::print("steps of a no-op reconcile, thread CPU per call (mean of {}):\n", timed);
  fmt::print("  cluster UID refresh (stack-config from the cache, decoded): {:.1f} us\n",
             cpu_of([&] { (void)refresh(ctx, *client); }));
  fmt::print("  typed read of the intent (shared read + typed decode), done twice: {:.1f} us\n", cpu_of([&] {
               rulewarden::intents::v1alpha1::OpaPolicy read;
               (void)typed.Get(ctx, intent_key, read);
             }));
  fmt::print("    for comparison, an unstructured read (a copy): {:.1f} us; the shared read alone: {:.1f} us\n",
             cpu_of([&] {
               Json obj = Json::object();
               kube::SetGVK(obj, kOpaPolicy);
               (void)client->Get(ctx, intent_key, obj);
             }),
             cpu_of([&] { (void)client->GetShared(ctx, kOpaPolicy, intent_key); }));
  fmt::print("  desired constraint built from the intent: {:.1f} us\n",
             cpu_of([&] { (void)opapolicy::desiredConstraint(policy, add_watch); }));
  fmt::print("    for comparison, parsing the policy text (kept between reconciles): {:.1f} us\n",
             cpu_of([&] { (void)opapolicy::decodePolicy(policy.Spec.Policy); }));
  fmt::print("  live constraint compared with the desired one: {:.1f} us\n", cpu_of([&] {
               (void)opapolicy::ReconcileOpaPolicyTestPeer::isExpectedConstraint(reconciler, ctx, *desired);
             }));
  fmt::print("    for comparison, an unstructured read of the constraint (a copy): {:.1f} us\n", cpu_of([&] {
               Json obj = Json::object();
               kube::SetGVK(obj, constraint_kind);
               (void)client->Get(ctx, constraint_key, obj);
             }));
  fmt::print("  create-or-update finding nothing to change (includes the copy below): {:.1f} us\n", cpu_of([&] {
               Json copy = *desired;
               (void)rulewarden::util::CreateOrUpdate(copy, *client);
             }));
  fmt::print("    the desired constraint copied for it (the bench's own copy): {:.1f} us\n",
             cpu_of([&] { Json copy = *desired; }));
  // The reconcile logs "constraints are equal" each time; the production sampler drops most
  // of those lines in a tight loop, but an agent reconciling now and then writes every one.
  kube::log::Options unsampled;
  unsampled.sampling = false;
  unsampled.sink = kube::log::Sink::Func([](std::string_view) {});
  const kube::log::Logger line_logger = kube::log::New(unsampled).WithName("opapolicy");
  const std::string constraint_name = kube::GetName(*desired);
  fmt::print("  one \"constraints are equal\" line, encoded when not sampled away (write excluded): {:.1f} us\n",
             cpu_of([&] {
               line_logger.Info("constraints are equal", "kind", constraint_kind.kind, "name", constraint_name,
                                "requestID", std::string());
             }));
  if (requests.LoggedRequests(kUserAgent) != bench_requests) fmt::print("note: the steps made API requests\n");
  return 0;
}
