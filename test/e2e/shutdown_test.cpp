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
#include "support/kube_sim_suite.h"
#include "support/samples.h"

namespace rulewarden {
namespace {

using namespace std::chrono_literals;
using kube::Json;
using kube::testing::AgentProcess;

constexpr char kNamespace[] = "agent-shutdown";
constexpr char kConstraintCreates[] = "create k8srequiredlabels.constraints.gatekeeper.sh";

using kube::testing::ReadSample;

class AgentShutdownTest : public kube::testing::KubeSimSuite<AgentShutdownTest> {
 public:
  static std::vector<std::string> SimArgs() {
    return {"--gatekeeper", "--crds", RULEWARDEN_SOURCE_DIR "/deploy/crds"};
  }

 protected:
  void TearDown() override {
    if (client_) {
      EXPECT_TRUE(admin("POST", "/sim/latency", Json::object()));
    }
  }

  void create(Json obj) {
    auto created = client_->Create(ctx_, obj);
    ASSERT_TRUE(created || kube::IsAlreadyExists(created.error())) << created.error().Message();
  }

  kube::Result<Json> admin(const std::string& method, const std::string& path, const Json& body) {
    kube::RestRequest request;
    request.method = method;
    request.path = path;
    if (method != "GET") request.body = kube::DumpJson(body);
    return client_->Rest()->DoJson(ctx_, request);
  }

  std::int64_t constraintCreates() {
    auto counts = admin("GET", "/sim/counts", Json());
    if (!counts || !counts->contains(kConstraintCreates)) return 0;
    return (*counts)[kConstraintCreates].get<std::int64_t>();
  }

  kube::Context ctx_ = kube::Context::Background();
};

TEST_F(AgentShutdownTest, SigtermEndsTheProcessWhileAWriteWaitsForASlowServer) {
  create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}});
  create({{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "stack-config"}, {"namespace", kNamespace}}},
          {"data", {{"resource_uid", "uid-shutdown"}, {"cluster_name", "e2e"}, {"org_id", "org"}}}});
  create(ReadSample("k8srequiredlabels-template.json"));

  AgentProcess agent({"-metrics-addr=0", "-kubeconfig=" + sim_->KubeconfigPath()},
                     {"POD_NAMESPACE=" + std::string(kNamespace), "HOME=/nonexistent"});
  ASSERT_TRUE(agent.Started()) << agent.Error();
  ASSERT_TRUE(agent.WaitForRecord("Starting the Cmd.")) << agent.Log();

  ASSERT_TRUE(admin("POST", "/sim/latency",
                    {{"milliseconds", 20000}, {"verb", "create"}, {"resource", "k8srequiredlabels"}}));
  auto before = constraintCreates();
  create(ReadSample("opapolicy-k8srequiredlabels.json"));
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    std::this_thread::sleep_for(100ms);
    waiting = constraintCreates() > before;
  }
  ASSERT_TRUE(waiting) << "the agent wrote no constraint: " << agent.Log();

  agent.Signal(SIGTERM);
  // Well below the server's delay.
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Log();
}

}  // namespace
}  // namespace rulewarden
