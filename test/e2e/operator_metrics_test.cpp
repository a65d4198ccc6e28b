// The agent binary serves the operator series on /metrics beside controller-runtime's: an
// intent by state, the quota its controller wrote as a managed object, the entries of an
// OpaViolation, and the detach gate.
#include <signal.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>

#include "support/agent_process.h"
#include "support/agent_suite.h"
#include "support/eventually.h"

namespace rulewarden {
namespace {

using kube::Json;
using kube::testing::eventually;

// The violation's own namespace and that of the Pod it names both use this value, so the two
// agree.
constexpr char kAgentNamespace[] = "corvex-system-orrin";

class OperatorMetricsAgentTest : public kube::testing::AgentSuite<OperatorMetricsAgentTest> {};

TEST_F(OperatorMetricsAgentTest, MetricsEndpointServesTheOperatorSeries) {
  // The returned object is kept because its UID goes into the violation's owner reference below.
  Json config = createAgentNamespace("metrics-cluster");
  // Everything from here to the violation is created before the agent starts, so it is there to be
  // found at start-up.
  create({{"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata", {{"name", "metrics-team"}, {"labels", {{"quota", "team"}}}}}});
  std::ifstream sample(RULEWARDEN_SOURCE_DIR "/deploy/samples/namespacequotapolicy-team-quota.json");
  // A sample that cannot be opened reads as an empty string, which is not JSON, so a missing file
  // also ends the test at the next line.
  auto policy = kube::ParseJson(std::string(std::istreambuf_iterator<char>(sample), {}));
  ASSERT_TRUE(policy) << policy.error().Message();
  create(*policy);
  // Owned, so that the start-up sweep of ownerless violations leaves it alone.
  create({{"apiVersion", "insight.orrin.corvex.io/v1alpha1"},
          {"kind", "OpaViolation"},
          {"metadata",
           {{"name", "pod-a"},
            {"namespace", kAgentNamespace},
            {"ownerReferences", Json::array({{{"apiVersion", "v1"},
                                              {"kind", "ConfigMap"},
                                              {"name", "stack-config"},
                                              {"uid", kube::GetUID(config)}}})}}},
          {"spec",
           {{"involvedObject",
             {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"name", "pod-a"}, {"namespace", kAgentNamespace}}}}},
          {"status",
           {{"statusViolations", Json::array({{{"policyUid", "u"},
                                               {"policyVersion", "1"},
                                               {"policyDefinitionName", "k8srequiredlabels"},
                                               {"enforcementAction", "deny"},
                                               {"message", "missing label"}}})}}}});

  // Port 0 lets the system pick a free port, so the real one has to be read from the agent's log.
  auto agent = startAgent({"-metrics-addr=127.0.0.1:0"});
  ASSERT_TRUE(agent->Started()) << agent->Error();
  auto serving = agent->WaitForRecord("Starting metrics server");
  ASSERT_TRUE(serving) << agent->Log();
  const std::string bound = (*serving)["bindAddress"].get<std::string>();
  httplib::Client scraper("127.0.0.1", std::stoi(bound.substr(bound.rfind(':') + 1)));

  // Matched as substrings of the scraped text. The OpaPolicy line expects a zero to be exported
  // although no OpaPolicy is created here, and the last entry stops at its closing brace because
  // the number of successful reconciles is not fixed.
  const std::vector<std::string> wanted = {
      R"(rulewarden_intents{kind="NamespaceQuotaPolicy",state="Complete"} 1)",
      R"(rulewarden_intents{kind="OpaPolicy",state="Error"} 0)",
      R"(rulewarden_managed_objects{kind="ResourceQuota"} 1)",
      R"(rulewarden_violation_entries{enforcement_action="deny",policy_definition="k8srequiredlabels"} 1)",
      "rulewarden_detach_blocked 0",
      // controller-runtime's series are still there.
      R"(controller_runtime_reconcile_total{controller="namespacequotapolicy-controller",result="success"})",
  };
  std::string body;
  // One response has to hold all the lines together. Each successful scrape replaces the body, so
  // a failure prints the latest one.
  const bool served = eventually(
      [&] {
        auto response = scraper.Get("/metrics");
        if (!response || response->status != 200) return false;
        body = response->body;
        for (const auto& line : wanted) {
          if (body.find(line) == std::string::npos) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  // EXPECT rather than ASSERT, so the agent is still signalled and its exit status checked after a
  // failed scrape.
  EXPECT_TRUE(served) << body << agent->Log();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

}  // namespace
}  // namespace rulewarden
