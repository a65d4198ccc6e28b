// The agent's shutdown while a reconcile waits for a slow API server: the write the
// reconcile makes runs under a background context, so only the end of the clients'
// lifetime with the manager lets the process exit at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kube/client/direct_client.h"
#include "support/agent_process.h"
#include "support/agent_suite.h"
#include "support/samples.h"

namespace rulewarden {
namespace {

using namespace std::chrono_literals;
using kube::Json;

constexpr char kNamespace[] = "agent-shutdown";
constexpr char kConstraintCreates[] = "create k8srequiredlabels.constraints.gatekeeper.sh";

using kube::testing::ReadSample;

class AgentShutdownTest : public kube::testing::AgentSuite<AgentShutdownTest> {
 protected:
  AgentShutdownTest() { agent_namespace_ = kNamespace; }

  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(admin("POST", "/sim/latency", Json::object()));
    }
  }

  std::int64_t constraintCreates() {
    auto counts = admin("GET", "/sim/counts", Json());
    if (!counts || !counts->contains(kConstraintCreates)) return 0;
    return (*counts)[kConstraintCreates].get<std::int64_t>();
  }
};

TEST_F(AgentShutdownTest, SigtermEndsTheProcessWhileAWriteWaitsForASlowServer) {
  createAgentNamespace("uid-shutdown");
  create(ReadSample("k8srequiredlabels-template.json"));

  auto agent = startAgent();
  ASSERT_TRUE(agent->Started()) << agent->Error();
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.")) << agent->Log();

  ASSERT_TRUE(
      admin("POST", "/sim/latency", {{"milliseconds", 20000}, {"verb", "create"}, {"resource", "k8srequiredlabels"}}));
  auto before = constraintCreates();
  create(ReadSample("opapolicy-k8srequiredlabels.json"));
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    std::this_thread::sleep_for(100ms);
    waiting = constraintCreates() > before;
  }
  ASSERT_TRUE(waiting) << "the agent wrote no constraint: " << agent->Log();

  agent->Signal(SIGTERM);
  // Well below the server's delay.
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Log();
}

}  // namespace
}  // namespace rulewarden
