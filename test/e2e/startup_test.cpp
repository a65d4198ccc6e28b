// The agent's start-up against kube-sim, run as a process: the order of its messages,
// the metrics endpoint, the webhook leftovers, a pending detach, fatal failures and the
// exit statuses at a termination signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>

#include "apis/domain.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "startup/startup.h"
#include "support/agent_process.h"
#include "support/agent_suite.h"

namespace rulewarden {
namespace {

using kube::Json;

// The group comes from the constant in apis/domain.h, so a renamed group needs no change here; the
// version is fixed in this file.
const std::string kDetachConfigAPIVersion = std::string(apis::kIntentsGroup) + "/v1alpha1";

// One kube-sim with Gatekeeper's kinds and the agent's CRDs for the whole suite. Each test
// uses a namespace and cluster UID of its own, so tests do not see each other's objects.
class AgentStartUpTest : public kube::testing::AgentSuite<AgentStartUpTest> {
 protected:
  // The base SetUp runs first because it may stop the test, and a return inside it leaves only
  // that function. Hence the check before the names are derived. Every test then gets its own
  // namespace and UID from its own name, so MetricsAddressZeroRunsWithoutEndpoint uses
  // agent-metrics-address-zero-runs-without-endpoint.
  void SetUp() override {
    AgentSuite::SetUp();
    if (setUpStopped()) return;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    agent_namespace_ = "agent-" + lowerDashed(test->name());
    cluster_uid_ = "uid-" + agent_namespace_;
  }

  // Puts a dash before each capital except the first and lowers the case, as namespace names allow
  // no capitals. The cut at 50 keeps "agent-" plus the result at 56 characters, below the limit of
  // 63 for a namespace name. RunsInOrderServesMetricsAndStopsWithZeroOnSigterm is long enough to
  // be cut and ends in "zero-o". Test names that agree in their first 50 converted characters
  // would share a namespace.
  static std::string lowerDashed(std::string text) {
    std::string out;
    for (char c : text) {
      // The cast matters: isupper and tolower are undefined for a negative char.
      if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out += '-';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out.substr(0, 50);
  }

  // Takes the object by value because Get writes the server's answer into it, and callers go on
  // using their manifest. Any failed read counts as absent, not only a "not found", so a test that
  // expects absence should first see the object present. A cluster-scoped object has no namespace
  // and is looked up with an empty one.
  bool exists(Json obj) {
    auto got = client_->Get(ctx_, {obj["metadata"].value("namespace", ""), obj["metadata"]["name"]}, obj);
    return got.has_value();
  }

  void createNamespace(const std::string& name) {
    create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}});
  }

  // The object has no namespace, so callers build its name from agent_namespace_ to keep tests on
  // the shared kube-sim apart. The clusterUID decides whether the agent regards the config as its
  // own.
  void createDetachConfig(const std::string& name, const std::string& cluster_uid) {
    create({{"apiVersion", kDetachConfigAPIVersion},
            {"kind", "DetachConfig"},
            {"metadata", {{"name", name}}},
            {"spec", {{"clusterUID", cluster_uid}, {"extensions", Json::array({{{"name", "other"}}})}}}});
  }

  // Derived in SetUp, then given to createAgentNamespace and to the DetachConfigs that should
  // match this agent.
  std::string cluster_uid_;
};

// Compares whole messages, so a longer message that merely contains the text is not counted.
long countOf(const std::vector<std::string>& messages, const std::string& message) {
  return std::count(messages.begin(), messages.end(), message);
}

TEST_F(AgentStartUpTest, RunsInOrderServesMetricsAndStopsWithZeroOnSigterm) {
  createAgentNamespace(cluster_uid_);
  // A decoy: its UID is not this cluster's, so the agent must leave the lock alone, which the last
  // check of this test confirms.
  createDetachConfig(agent_namespace_ + "-foreign", "uid-of-another-cluster");
  // Port 0 lets the kernel pick a free port, so the real one is known only from the agent's own
  // record.
  auto agent = startAgent({"-metrics-addr=127.0.0.1:0"});
  auto serving = agent->WaitForRecord("Starting metrics server");
  ASSERT_TRUE(serving) << agent->Log();
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();

  // The record names the bound address, "host:port".
  std::string bound = (*serving)["bindAddress"].get<std::string>();
  httplib::Client scraper("127.0.0.1", std::stoi(bound.substr(bound.rfind(':') + 1)));
  auto response = scraper.Get("/metrics");
  ASSERT_TRUE(response) << httplib::to_string(response.error());
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("# TYPE rest_client_requests_total counter"), std::string::npos) << response->body;
  // Start-up has already talked to the API server by now, so a series for code 200 must exist and
  // not just the metric's type line.
  EXPECT_NE(response->body.find(R"(rest_client_requests_total{code="200",)"), std::string::npos) << response->body;

  agent->Signal(SIGTERM);
  // The records are read only after the exit, when the log can grow no further.
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();

  // Start-up's own records, in order; the framework's records come between them.
  const std::vector<std::string> expected = {"setting up client for manager",
                                             "setting up manager",
                                             "policy-webhook-config deleted",
                                             "webhook-server-secret deleted",
                                             "Registering Components.",
                                             "setting up scheme",
                                             "Kubernetes server version",
                                             "Removing stale OPA violations",
                                             "Starting the Cmd."};
  // This test creates neither the webhook configuration nor the secret, yet both "deleted"
  // messages are expected: the agent logs them when there is nothing to delete, too.
  std::vector<std::string> startup_messages;
  for (const auto& record : agent->Records()) {
    ASSERT_TRUE(record.is_object()) << "not a JSON record: " << record;
    EXPECT_NE(record["level"], "error") << record;
    // Records with a logger field are the framework's. The level check stands above this line so
    // that it covers them as well.
    if (record.contains("logger")) continue;
    std::string message = record["msg"];
    // Messages outside the list are dropped, so a new start-up message does not break the test,
    // while a missing, repeated or reordered listed one does.
    if (std::find(expected.begin(), expected.end(), message) != expected.end()) {
      startup_messages.push_back(message);
    }
    if (message == "Kubernetes server version") {
      EXPECT_EQ(record["version"], "v1.31.0");
    }
  }
  EXPECT_EQ(startup_messages, expected) << agent->Log();
  EXPECT_EQ(countOf(agent->Messages(), "Set DetachLock for a valid DetachConfig"), 0) << agent->Log();
}

TEST_F(AgentStartUpTest, SecondSignalEndsAtOnceWithOne) {
  createAgentNamespace(cluster_uid_);
  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();
  // Two different signals, so that the second is not merged into the first while pending.
  agent->Signal(SIGINT);
  agent->Signal(SIGTERM);
  // One marks the forced end; a graceful stop after a single signal exits with zero.
  EXPECT_EQ(agent->Wait(), 1) << agent->Log();
}

TEST_F(AgentStartUpTest, MetricsAddressZeroRunsWithoutEndpoint) {
  createAgentNamespace(cluster_uid_);
  auto agent = startAgent({"-metrics-addr=0"});
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
  EXPECT_EQ(countOf(agent->Messages(), "Starting metrics server"), 0) << agent->Log();
}

TEST_F(AgentStartUpTest, DeletesWebhookLeftovers) {
  createAgentNamespace(cluster_uid_);
  createNamespace("corvex-system-orrin");
  Json webhook = {{"apiVersion", "admissionregistration.k8s.io/v1"},
                  {"kind", "ValidatingWebhookConfiguration"},
                  {"metadata", {{"name", "policy-webhook-config"}}}};
  Json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "webhook-server-secret"}, {"namespace", "corvex-system-orrin"}}},
                 {"data", {{"tls.crt", "Y2VydA=="}}}};
  create(webhook);
  create(secret);
  // Without this check the later expectations of absence would also pass if the objects had never
  // been stored.
  ASSERT_TRUE(exists(webhook) && exists(secret));

  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();
  // No polling is needed: both deletions come before "Starting the Cmd." in the start-up order.
  EXPECT_FALSE(exists(webhook));
  EXPECT_FALSE(exists(secret));
  auto messages = agent->Messages();
  EXPECT_EQ(countOf(messages, "policy-webhook-config deleted"), 1);
  EXPECT_EQ(countOf(messages, "webhook-server-secret deleted"), 1);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

TEST_F(AgentStartUpTest, PendingDetachForThisClusterSetsTheLockOnce) {
  createAgentNamespace(cluster_uid_);
  // Two configs match this cluster, so an agent that set the lock per config would log the message
  // twice.
  createDetachConfig(agent_namespace_ + "-a", cluster_uid_);
  createDetachConfig(agent_namespace_ + "-b", cluster_uid_);
  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();

  auto messages = agent->Messages();
  EXPECT_EQ(countOf(messages, "Set DetachLock for a valid DetachConfig"), 1) << agent->Log();
  // Set during start-up, before any controller is registered.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  // A message that was not logged gets the index one past the end, so a missing left-hand message
  // fails the comparison.
  EXPECT_LT(at("Kubernetes server version"), at("Set DetachLock for a valid DetachConfig"));
  EXPECT_LT(at("Set DetachLock for a valid DetachConfig"), at("Removing stale OPA violations"));
}

TEST_F(AgentStartUpTest, MissingStackConfigIsFatal) {
  createNamespace(agent_namespace_);  // no "stack-config" in it
  auto agent = startAgent();
  // No signal is sent; the agent has to end by itself.
  EXPECT_EQ(agent->Wait(), 1) << agent->Log();
  auto records = agent->Records();
  ASSERT_FALSE(records.empty());
  const Json& last = records.back();
  EXPECT_EQ(last["level"], "error");
  EXPECT_EQ(last["msg"], "failed to fetch clusterUID");
  // rfind with position 0 tests for a prefix and leaves the wrapped cause open.
  EXPECT_EQ(last["error"].get<std::string>().rfind("failed to get agent details: ", 0), 0u) << last;
  EXPECT_EQ(countOf(agent->Messages(), "Starting the Cmd."), 0);
}

// A port that refuses connections: bound, never listened on, closed on destruction.
class ClosedPort {
 public:
  // Binding to port 0 makes the kernel assign a free port, and getsockname reads it back in
  // network byte order. Holding the socket open keeps the port reserved while the object lives.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int Port() const { return port_; }
  // Listening makes it a busy port for anyone else who wants to bind it.
  // NOLINTNEXTLINE(readability-make-member-function-const): it changes the socket's state; const would misstate it
  void Listen() { ::listen(fd_, 1); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(AgentStartUpTest, FatalFailuresBeforeTheManagerRuns) {
  createAgentNamespace(cluster_uid_);
  ClosedPort refusing;
  std::string unreachable =
      sim_->Dir().Write("unreachable-kubeconfig",
                        "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                        "clusters: [{name: s, cluster: {server: 'https://127.0.0.1:" +
                            std::to_string(refusing.Port()) +
                            "', insecure-skip-tls-verify: true}}]\n"
                            "contexts: [{name: c, context: {cluster: s, user: u}}]\nusers: [{name: "
                            "u, user: {token: t}}]\n");
  // A second port is needed because the first must go on refusing connections.
  ClosedPort busy;
  busy.Listen();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string kubeconfig;
    std::string fatal_message;
  };
  // The cases fail at successively later stages: reading the client config, setting up the
  // manager, and the first discovery that needs the server.
  const std::vector<Case> cases = {
      {"missing kubeconfig file",
       {"-metrics-addr=0"},
       sim_->Dir().Path("no-such-kubeconfig"),
       "unable to set up client config"},
      {"busy metrics port",
       {"-metrics-addr=127.0.0.1:" + std::to_string(busy.Port())},
       "",
       "unable to set up overall controller manager"},
      {"unreachable API server", {"-metrics-addr=0"}, unreachable, "unable to discover k8s client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = startAgent(c.args, c.kubeconfig);
    EXPECT_EQ(agent->Wait(), 1) << agent->Log();
    auto records = agent->Records();
    ASSERT_FALSE(records.empty());
    // The fatal record must be the last one, with nothing logged after it.
    const Json& last = records.back();
    EXPECT_EQ(last["level"], "error") << last;
    EXPECT_EQ(last["msg"], c.fatal_message) << agent->Log();
    EXPECT_TRUE(last["error"].is_string() && !last["error"].get<std::string>().empty()) << last;
    EXPECT_TRUE(last["stacktrace"].is_string()) << last;
  }

  // The webhook leftovers are not fatal: the unreachable server fails them first, and
  // start-up goes on to vendor discovery.
  auto agent = startAgent({"-metrics-addr=0"}, unreachable);
  EXPECT_EQ(agent->Wait(), 1);
  bool reported = false;
  for (const auto& record : agent->Records()) {
    if (record.value("msg", "") != "error deleting webhook manifest") continue;
    reported = true;
    EXPECT_EQ(record["error"].get<std::string>().rfind("deleting webhookConfigurations: ", 0), 0u) << record;
  }
  // Without the flag the loop would pass when no such record was logged.
  EXPECT_TRUE(reported) << agent->Log();
}

// Calls RunAgent directly, since a hook cannot be handed to the separate binary. EXPECT_EXIT runs
// the call in a child process, so its exit does not end the test program, and matches the pattern
// against the child's stderr. The child takes POD_NAMESPACE from this process, so the variable is
// set before and removed after.
TEST_F(AgentStartUpTest, FailingSweepEndsTheProcessWithOne) {
  createAgentNamespace(cluster_uid_);
  ::setenv("POD_NAMESPACE", agent_namespace_.c_str(), 1);
  startup::Options options;
  options.metrics_addr = "0";
  options.connection.kubeconfig = sim_->KubeconfigPath();
  startup::Hooks hooks;
  // Stands in for the real sweep and fails at once, whatever the cluster holds.
  hooks.remove_stale_violations = [](const kube::Context&, const kube::RestConfig&, const kube::Scheme&,
                                     const kube::log::Logger&) -> kube::Status { return kube::Fail("sweep broke"); };
  // The agent runs until a signal that never comes: only the failed sweep can end it.
  EXPECT_EXIT(startup::RunAgent(kube::Context::Background(), options, kube::log::NewProduction(), hooks),
              ::testing::ExitedWithCode(1), R"("msg":"removing stale OPA violations","error":"sweep broke")");
  ::unsetenv("POD_NAMESPACE");
}

}  // namespace
}  // namespace rulewarden
