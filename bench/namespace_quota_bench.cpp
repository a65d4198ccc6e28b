// One NamespaceQuotaPolicy over many namespaces, with the real agent binary against
// kube-sim: from nothing to every quota written, the steady state after, and what one
// namespace's relabelling costs once converged. Counts the agent's API requests by verb
// and resource (its reads should come from its cache, its writes be the quotas it needs),
// and measures wall time and the agent's CPU time. Prints figures; asserts nothing.
//
//   namespace_quota_bench [namespaces, default 5000]
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kube/client/direct_client.h"
#include "support/kube_sim_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kube::Json;

constexpr char kAgentNamespace[] = "corvex-system-orrin";
constexpr char kClusterUID[] = "bench-cluster-uid";
constexpr char kBenchAgent[] = "namespace-quota-bench";
const kube::GroupVersionKind kPolicyKind{"intents.orrin.corvex.io", "v1alpha1", "NamespaceQuotaPolicy"};

int fail(const std::string& what) {
  fmt::print(stderr, "namespace_quota_bench: {}\n", what);
  return 1;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 300s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The agent as a child process, its log in a file; stopped with SIGTERM.
class Agent {
 public:
  Agent(const std::string& kubeconfig, const std::string& log_path) {
    std::vector<std::string> args = {std::string(RULEWARDEN_BINARY_DIR) + "/bin/rulewarden", "-metrics-addr=0",
                                     "-kubeconfig=" + kubeconfig};
    std::vector<std::string> env = {std::string("POD_NAMESPACE=") + kAgentNamespace, "HOME=/nonexistent",
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool Started() const { return pid_ > 0; }

  // User plus system CPU time so far, in seconds.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
};

class Sim {
 public:
  explicit Sim(kube::DirectClient& client) : client_(client) {}

  Json admin(const std::string& method, const std::string& path) {
    kube::RestRequest request;
    request.method = method;
    request.path = path;
    return client_.Rest()->DoJson(kube::Context::Background(), request).value_or(Json());
  }

  // The agent's requests since the last reset, by "verb resource[/subresource]", with the
// status code of those that failed.
  std::map<std::string, long> AgentRequests() {
    std::map<std::string, long> by_verb;
    for (const Json& entry : admin("GET", "/sim/requests")) {
      if (kube::NestedStringOr(entry, {"userAgent"}) == kBenchAgent) continue;
      if (!entry.contains("resource")) continue;
      std::string key = kube::NestedStringOr(entry, {"verb"}) + " " + kube::NestedStringOr(entry, {"resource"});
      if (entry.contains("subresource")) key += "/" + kube::NestedStringOr(entry, {"subresource"});
      if (const int code = entry.value("code", 0); code >= 400) key += fmt::format(" ({})", code);
      ++by_verb[key];
    }
    return by_verb;
  }

  long Count(const std::string& key) { return admin("GET", "/sim/counts").value(key, 0L); }

 private:
  kube::DirectClient& client_;
};

void printRequests(const std::string& phase, const std::map<std::string, long>& requests) {
  long total = 0;
  for (const auto& [key, n] : requests) total += n;
  fmt::print("  {}: {} agent requests\n", phase, total);
  for (const auto& [key, n] : requests) fmt::print("    {:>6}  {}\n", n, key);
}

}  // namespace

int main(int argc, char** argv) {
  const int namespaces = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  kube::testing::KubeSimProcess sim_process(
      {"--gatekeeper", "--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"});
  if (!sim_process.Ready()) return fail("kube-sim: " + sim_process.Error());
  auto config = sim_process.RestConfig();
  if (!config) return fail("connection settings: " + config.error().Message());
  config->user_agent = kBenchAgent;
  auto made = kube::NewDirectClient(*config);
  if (!made) return fail("client: " + made.error().Message());
  kube::DirectClient& client = **made;
  Sim sim(client);
  const auto ctx = kube::Context::Background();

  Json agent_ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kAgentNamespace}}}};
  if (auto s = client.Create(ctx, agent_ns); !s) return fail("namespace: " + s.error().Message());
  Json stack_config = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", "stack-config"}, {"namespace", kAgentNamespace}}},
                       {"data", {{"cluster_name", "bench"}, {"resource_uid", kClusterUID}}}};
  if (auto s = client.Create(ctx, stack_config); !s) return fail("stack-config: " + s.error().Message());
  auto nsName = [](int i) { return fmt::format("team-{:05}", i); };
  for (int i = 0; i < namespaces; ++i) {
    Json ns = {{"apiVersion", "v1"},
               {"kind", "Namespace"},
               {"metadata", {{"name", nsName(i)}, {"labels", {{"quota", "standard"}}}}}};
    if (auto s = client.Create(ctx, ns); !s) return fail("namespace: " + s.error().Message());
  }

  const std::string log_path = std::string(RULEWARDEN_BINARY_DIR) + "/namespace_quota_bench_agent.log";
  Agent agent(sim_process.KubeconfigPath(), log_path);
  if (!agent.Started()) return fail("cannot start the agent");
  // The agent is idle once it has listed the namespaces and found no policy.
  if (!eventually([&] { return sim.Count("watch namespaces") > 0 && sim.Count("watch resourcequotas") > 0; })) {
    return fail("the agent did not start watching; see " + log_path);
  }
  std::this_thread::sleep_for(2s);

  auto policyState = [&] {
    Json obj = Json::object();
    kube::SetGVK(obj, kPolicyKind);
    if (!client.Get(ctx, {"", "standard"}, obj)) return std::string();
    return kube::NestedStringOr(obj, {"status", "computedState"});
  };
  auto converged = [&](long creates, long deletes) {
    return sim.Count("create resourcequotas") >= creates && sim.Count("delete resourcequotas") >= deletes &&
           policyState() == "Complete";
  };

  fmt::print("namespace_quota_bench: one policy over {} namespaces\n", namespaces);
  sim.admin("DELETE", "/sim/requests");  // the counts too
  double cpu0 = agent.CpuSeconds();
  auto t0 = Clock::now();
  Json policy = {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                 {"kind", "NamespaceQuotaPolicy"},
                 {"metadata", {{"name", "standard"}}},
                 {"spec",
                  {{"namespaceSelector", {{"matchLabels", {{"quota", "standard"}}}}},
                   {"policy",
                    {{"apiVersion", "v1"},
                     {"kind", "ResourceQuota"},
                     {"metadata", {{"name", "standard-quota"}}},
                     {"spec", {{"hard", {{"cpu", "4"}, {"memory", "8192Mi"}, {"pods", "50"}}}}}}}}}};
  if (auto s = client.Create(ctx, policy); !s) return fail("policy: " + s.error().Message());
  if (!eventually([&] { return converged(namespaces, 0); })) return fail("no convergence; see " + log_path);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  fmt::print("  converged in {:.2f} s wall, {:.2f} s agent CPU (minimum requests: {} creates)\n", wall,
             agent.CpuSeconds() - cpu0, namespaces);
  // Events of the agent's own writes still come back after the status reads Complete.
  std::this_thread::sleep_for(3s);
  printRequests("from nothing to converged, and 3 s after", sim.AgentRequests());

  sim.admin("DELETE", "/sim/requests");
  cpu0 = agent.CpuSeconds();
  std::this_thread::sleep_for(5s);
  fmt::print("  steady state, 5 s: {:.3f} s agent CPU\n", agent.CpuSeconds() - cpu0);
  printRequests("steady state, 5 s", sim.AgentRequests());

  for (const char* label : {"none", "standard"}) {
    Json ns = Json::object();
    kube::SetGVK(ns, {"", "v1", "Namespace"});
    if (auto s = client.Get(ctx, {"", nsName(namespaces / 2)}, ns); !s) return fail("namespace: " + s.error().Message());
    ns["metadata"]["labels"]["quota"] = label;
    sim.admin("DELETE", "/sim/requests");  // the counts too
    const long creates = sim.Count("create resourcequotas");
    const long deletes = sim.Count("delete resourcequotas");
    cpu0 = agent.CpuSeconds();
    t0 = Clock::now();
    if (auto s = client.Update(ctx, ns); !s) return fail("relabel: " + s.error().Message());
    const bool leaving = std::string(label) == "none";
    if (!eventually([&] { return converged(creates + (leaving ? 0 : 1), deletes + (leaving ? 1 : 0)); })) {
      return fail("the relabelled namespace did not settle");
    }
    const double relabel_wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(2s);
    fmt::print("  relabel one namespace ({}): settled in {:.3f} s wall, {:.3f} s agent CPU\n",
               leaving ? "quota removed" : "quota back", relabel_wall, agent.CpuSeconds() - cpu0);
    printRequests(leaving ? "relabel out, and 2 s after" : "relabel in, and 2 s after", sim.AgentRequests());
  }
  return 0;
}
