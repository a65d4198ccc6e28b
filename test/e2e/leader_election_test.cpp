// Two agents with leader election against one kube-sim: one reconciles, the other stands
// by ready; killing the leader hands the Lease over; a leader that cannot renew exits 1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "startup/startup.h"
#include "support/agent_process.h"
#include "support/agent_suite.h"
#include "support/eventually.h"
#include "support/samples.h"

namespace rulewarden {
namespace {

using kube::Json;
using kube::testing::AgentProcess;
using kube::testing::eventually;
using namespace std::chrono_literals;

// Starts real agent processes with leader election on against one simulated API server and follows
// them through the log records they write. The fixture prepares the agent namespace and a
// constraint template before a test, then clears injected faults and the Lease after it, so that
// one test's holder does not hold up the next test's agents. One test kills the leader and waits
// for the follower to take over; the other makes Lease updates fail until the leader gives up and
// exits.
constexpr char kAgentNamespace[] = "corvex-system-leader";

long countOf(const std::vector<std::string>& messages, const std::string& message) {
  return std::count(messages.begin(), messages.end(), message);
}

class LeaderElectionTest : public kube::testing::AgentSuite<LeaderElectionTest> {
 protected:
  // Set in the constructor so that the namespace is in place before SetUp runs.
  LeaderElectionTest() { agent_namespace_ = kAgentNamespace; }

  void SetUp() override {
    AgentSuite::SetUp();
    // Googletest does not end this SetUp when the base one skips or fails, so it has to check
    // before creating objects.
    if (setUpStopped()) return;
    createAgentNamespace("uid-leader");
    create(kube::testing::ReadSample("k8srequiredlabels-template.json"));
  }

  void TearDown() override {
    // TearDown runs even after a SetUp that skipped or failed, when there may be no client yet.
    if (!client_) return;
    EXPECT_TRUE(admin("DELETE", "/sim/faults", Json::object()));
    Json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                  {"kind", "Lease"},
                  {"metadata", {{"name", startup::kLeaderElectionID}, {"namespace", kAgentNamespace}}}};
    (void)client_->Delete(ctx_, lease);
  }

  // The sample OpaPolicy under another name, with a constraint of that name.
  static Json policy(const std::string& name) {
    Json policy = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
    // The constraint is kept as JSON text inside the policy, so it is parsed, renamed and dumped
    // again.
    Json text = *kube::ParseJson(policy["spec"]["policy"].get<std::string>());
    text["metadata"]["name"] = name;
    policy["metadata"]["name"] = name;
    policy["spec"]["policy"] = kube::DumpJson(text);
    return policy;
  }

  std::unique_ptr<AgentProcess> startAgent() {
    // Port 0 lets the system pick a free probe port, so two agents can run side by side; probe()
    // reads the chosen one from the log.
    return AgentSuite::startAgent({"-metrics-addr=0", "-leader-elect", "-health-probe-addr=127.0.0.1:0"});
  }

  // The status and body of one of the agent's probes.
  static std::pair<int, std::string> probe(AgentProcess& agent, const std::string& path) {
    auto serving = agent.WaitForRecord("Starting health probe server");
    if (!serving) return {0, "no probe server"};
    std::string bound = (*serving)["bindAddress"].get<std::string>();
    httplib::Client client("127.0.0.1", std::stoi(bound.substr(bound.rfind(':') + 1)));
    auto response = client.Get(path);
    if (!response) return {0, httplib::to_string(response.error())};
    return {response->status, response->body};
  }

  Json lease() {
    Json obj = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}};
    auto got = client_->Get(ctx_, {kAgentNamespace, startup::kLeaderElectionID}, obj);
    EXPECT_TRUE(got) << got.error().Message();
    return obj;
  }
};

TEST_F(LeaderElectionTest, OneAgentReconcilesAndTheOtherTakesOverWhenItIsKilled) {
  auto first = startAgent();
  ASSERT_TRUE(first->WaitForRecord("successfully acquired lease")) << first->Log();
  auto second = startAgent();
  ASSERT_TRUE(second->WaitForRecord("attempting to acquire leader lease")) << second->Log();
  ASSERT_TRUE(second->WaitForRecord("Starting the Cmd.")) << second->Log();

  // The follower is alive and ready without the Lease.
  EXPECT_EQ(probe(*second, "/healthz"), (std::pair<int, std::string>{200, "ok"}));
  EXPECT_TRUE(eventually([&] { return probe(*second, "/readyz").first == 200; }, 30s));
  EXPECT_EQ(probe(*second, "/readyz"), (std::pair<int, std::string>{200, "ok"}));
  EXPECT_EQ(probe(*first, "/readyz"), (std::pair<int, std::string>{200, "ok"}));

  const std::string holder = lease()["spec"].value("holderIdentity", "");
  EXPECT_FALSE(holder.empty());
  create(policy("owner-before-takeover"));
  ASSERT_TRUE(first->WaitForRecord("created opa policy")) << first->Log();
  // These zero counts are read after the leader has created the policy; before that, an idle
  // leader would satisfy them too.
  EXPECT_EQ(countOf(second->Messages(), "created opa policy"), 0) << second->Log();
  EXPECT_EQ(countOf(second->Messages(), "Starting Controller"), 0) << second->Log();
  EXPECT_EQ(countOf(second->Messages(), "successfully acquired lease"), 0) << second->Log();

  // No release: the follower waits out the lease duration.
  first->Signal(SIGKILL);
  // The old leader must be gone before the second policy is created, or it could be the one to
  // handle it.
  first->Wait();
  ASSERT_TRUE(second->WaitForRecord("successfully acquired lease", 90s)) << second->Log();
  create(policy("owner-after-takeover"));
  EXPECT_TRUE(eventually(
      [&] {
        // The new leader may log the same message for the first policy, so the name has to match
        // too.
        auto records = second->Records();
        return std::any_of(records.begin(), records.end(), [](const Json& r) {
          return r.is_object() && r.value("msg", "") == "created opa policy" &&
                 r.value("name", "") == "owner-after-takeover";
        });
      },
      30s))
      << second->Log();
  Json taken = lease();
  EXPECT_NE(taken["spec"].value("holderIdentity", ""), holder);
  // One handover from the first agent to the second counts as one transition.
  EXPECT_EQ(taken["spec"]["leaseTransitions"], 1);

  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0) << second->Log();
}

TEST_F(LeaderElectionTest, ALeaderThatCannotRenewExitsWithOne) {
  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitForRecord("successfully acquired lease")) << agent->Log();
  // The fault comes after the Lease is acquired, so it hits renewals; its count outlasts the
  // retries.
  ASSERT_TRUE(
      admin("POST", "/sim/faults", {{"verb", "update"}, {"resource", "leases"}, {"count", 100000}, {"code", 500}}));
  EXPECT_EQ(agent->Wait(90s), 1) << agent->Log();
  auto failed = agent->WaitForRecord("unable to run the manager", 1s);
  ASSERT_TRUE(failed) << agent->Log();
  EXPECT_EQ((*failed)["error"], "leader election lost");
}

}  // namespace
}  // namespace rulewarden
