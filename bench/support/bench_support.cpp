#include "support/bench_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace bench {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counts only the time this thread spends on a CPU: waiting for a reply and work done by other
// threads are left out. One second and 500,000 ns give 1000.5.
double threadCpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int fail(const char* program, const std::string& what) {
  fmt::print(stderr, "{}: {}\n", program, what);
  return 1;
}

kube::Status createAgentNamespace(const kube::Context& ctx, kube::Client& client) {
  kube::Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kAgentNamespace}}}};
  if (auto s = client.Create(ctx, ns); !s && !kube::IsAlreadyExists(s.error())) {
    return kube::Fail(kube::Wrap(std::move(s).error(), "agent namespace"));
  }
  kube::Json stack_config = {{"apiVersion", "v1"},
                             {"kind", "ConfigMap"},
                             {"metadata", {{"name", "stack-config"}, {"namespace", kAgentNamespace}}},
                             {"data", {{"cluster_name", "bench"}, {"resource_uid", kClusterUID}}}};
  if (auto s = client.Create(ctx, stack_config); !s)
    return kube::Fail(kube::Wrap(std::move(s).error(), "stack-config"));
  return {};
}

// The index i makes the name unique and picks the namespace by remainder: i = 7 with 5 namespaces
// gives "deployment-apps-v1-team-2-web-7" in "team-2". namespaces must not be zero.
kube::Json violationObject(long i, int namespaces) {
  kube::Json entries = kube::Json::array();
  for (int e = 0; e < 3; ++e) {
    entries.push_back({{"policyUid", fmt::format("policy-uid-{:08d}", e)},
                       {"policyVersion", "7"},
                       {"policyDefinitionName", "k8srequiredlabels"},
                       {"enforcementAction", "deny"},
                       {"message", fmt::format("you must provide labels: {{\"owner\"}} ({})", i)},
                       {"auditTimestamp", "2026-12-15T10:00:00Z"}});
  }
  const std::string ns = fmt::format("team-{}", i % namespaces);
  return {{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
          {"kind", "OpaViolation"},
          {"metadata",
           {{"name", fmt::format("deployment-apps-v1-{}-web-{}", ns, i)},
            {"namespace", ns},
            {"ownerReferences",
             {{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
               {"kind", "OpaPolicy"},
               {"name", "require-owner-label"},
               {"uid", "8c1d0e7a-1111-4222-8333-444455556666"}}}}}},
          {"spec",
           {{"involvedObject",
             {{"group", "apps"},
              {"version", "v1"},
              {"kind", "Deployment"},
              {"name", fmt::format("web-{}", i)},
              {"namespace", ns}}}}},
          {"status", {{"statusViolations", entries}}}};
}

kube::Json standardQuotaPolicy() {
  return {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
          {"kind", "NamespaceQuotaPolicy"},
          {"metadata", {{"name", "standard"}}},
          {"spec",
           {{"namespaceSelector", {{"matchLabels", {{"quota", "standard"}}}}},
            {"policy",
             {{"apiVersion", "v1"},
              {"kind", "ResourceQuota"},
              {"metadata", {{"name", "standard-quota"}}},
              {"spec", {{"hard", {{"cpu", "4"}, {"memory", "8192Mi"}, {"pods", "50"}}}}}}}}}};
}

AgentProcess::AgentProcess(const std::string& kubeconfig, const std::string& log_path) {
  std::vector<std::string> args = {std::string(RULEWARDEN_BINARY_DIR) + "/bin/rulewarden", "-metrics-addr=0",
                                   "-kubeconfig=" + kubeconfig};
  // The child gets exactly this environment; nothing is inherited from the bench, so the caller's
  // shell settings cannot change a run.
  std::vector<std::string> env = {std::string("POD_NAMESPACE=") + kAgentNamespace, "HOME=/nonexistent",
                                  "PATH=/usr/bin:/bin"};
  // More of the agent's environment, for a profiler that preloads itself, e.g.
  // "LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so DUMP_HEAPTRACK_OUTPUT=/tmp/raw".
  if (const char* extra = std::getenv("SCALE_AGENT_ENV"); extra != nullptr) {
    // Splits on whitespace, so a single value cannot contain a space.
    std::istringstream words(extra);
    for (std::string word; words >> word;) env.push_back(word);
  }
  // The pointers are taken only once args and env are complete: a later push_back could move the
  // strings and leave the pointers dangling. Both arrays must end in a null pointer.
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
  // posix_spawn reports failure through its return value and may leave the pid unspecified, so
  // pid_ is set back to -1, which Started() and the destructor test for.
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
  // Without this check a failed start would call kill with -1, which signals every process the
  // bench is allowed to signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM only asks the agent to stop; waitpid then blocks until it has exited, so its log is
  // complete once the destructor returns.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

double AgentProcess::CpuSeconds() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are counted from its ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips the ')' and the space after it, so the first word read is field 3 of the stat line,
  // which is why the counter starts at 3. Fields 14 and 15 are user and system time.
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
  // Both times are in clock ticks: with 100 ticks a second, 200 + 50 ticks give 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long AgentProcess::statusKiB(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The field is passed with its colon and must open the line. For "VmRSS:   20480 kB" stol
    // skips the blanks, stops at the unit and returns 20480.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  // Reached when the process is gone or the field is absent, so 0 means unknown here.
  return 0;
}

// Any error turns into null Json, which the callers recognise by checking the type they expect.
kube::Json SimAdmin::Call(const std::string& method, const std::string& path) {
  kube::RestRequest request;
  request.method = method;
  request.path = path;
  return client_.Rest()->DoJson(kube::Context::Background(), request).value_or(kube::Json());
}

std::map<std::string, long> SimAdmin::Counts() {
  std::map<std::string, long> counts;
  const kube::Json served = Call("GET", "/sim/counts");
  // A failed call gives an empty map, the same as no requests at all.
  if (!served.is_object()) return counts;
  for (const auto& [key, n] : served.items()) counts[key] = n.get<long>();
  return counts;
}

long SimAdmin::LoggedRequests(const std::string& user_agent, bool exclude) {
  const kube::Json log = Call("GET", "/sim/requests");
  if (!log.is_array()) return -1;
  long n = 0;
  for (const kube::Json& entry : log) {
    const bool same = kube::NestedStringOr(entry, {"userAgent"}) == user_agent;
    // With exclude false a matching agent counts, with exclude true every other one does; an empty
    // user_agent overrides both.
    if (user_agent.empty() || same != exclude) ++n;
  }
  return n;
}

std::map<std::string, long> SimAdmin::LoggedByVerb(const std::string& user_agent, bool exclude) {
  std::map<std::string, long> by_verb;
  for (const kube::Json& entry : Call("GET", "/sim/requests")) {
    const bool same = kube::NestedStringOr(entry, {"userAgent"}) == user_agent;
    if ((!user_agent.empty() && same == exclude) || !entry.contains("resource")) continue;
    std::string key = kube::NestedStringOr(entry, {"verb"}) + " " + kube::NestedStringOr(entry, {"resource"});
    if (entry.contains("subresource")) key += "/" + kube::NestedStringOr(entry, {"subresource"});
    // The code becomes part of the key, so rejected requests are tallied apart from successful
    // ones of the same verb and resource.
    if (const int code = entry.value("code", 0); code >= 400) key += fmt::format(" ({})", code);
    ++by_verb[key];
  }
  return by_verb;
}

namespace {

// Takes a copy because nth_element reorders it. With an even count the upper of the two middle
// samples is returned: of 200 samples, index 100 in sorted order. No samples give -1, the callers'
// mark for failure.
double median(std::vector<double> samples) {
  if (samples.empty()) return -1;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

}  // namespace

// The probe names are the same on every call and the objects stay, so call this once per fresh
// kube-sim.
double medianCreateMillis(kube::Client& client, int n) {
  std::vector<double> samples;
  samples.reserve(n);
  const auto ctx = kube::Context::Background();
  for (int i = 0; i < n; ++i) {
    kube::Json probe = {{"apiVersion", "v1"},
                        {"kind", "ConfigMap"},
                        {"metadata", {{"name", fmt::format("latency-probe-{}", i)}, {"namespace", kAgentNamespace}}},
                        {"data", {{"probe", "1"}}}};
    // The clock starts after the object is built, so only the request itself is timed.
    const auto start = Clock::now();
    if (!client.Create(ctx, probe)) return -1;
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(samples));
}

double medianGetMillis(kube::Client& client, const kube::GroupVersionKind& gvk, const kube::ObjectKey& key, int n) {
  std::vector<double> samples;
  samples.reserve(n);
  const auto ctx = kube::Context::Background();
  for (int i = 0; i < n; ++i) {
    // Each GET starts from an empty object that carries only the kind, so nothing from the
    // previous answer is reused.
    kube::Json obj = kube::Json::object();
    kube::SetGVK(obj, gvk);
    const auto start = Clock::now();
    if (!client.Get(ctx, key, obj)) return -1;
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median(std::move(samples));
}

}  // namespace bench
