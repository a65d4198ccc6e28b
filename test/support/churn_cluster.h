#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/churn_driver.h"
#include "support/kube_sim_process.h"

namespace kube::testing {

// One cluster for the whole-life suites: a kube-sim of its own acting as Gatekeeper, the
// real agent binary against it, and a churn driver whose requests carry a User-Agent of
// their own (kChurnUserAgent), which faults aimed at the agent's ("rulewarden/") spare.
class ChurnCluster {
 public:
  static constexpr char kChurnUserAgent[] = "churn-driver/1.0";
  static constexpr char kAgentUserAgent[] = "rulewarden/";

  ChurnCluster() : sim_({"--gatekeeper", "--crds", RULEWARDEN_SOURCE_DIR "/deploy/crds"}) {
    if (!sim_.Ready()) {
      error_ = sim_.Error();
      return;
    }
    auto config = sim_.RestConfig();
    if (!config) {
      error_ = config.error().Message();
      return;
    }
    config->user_agent = kChurnUserAgent;
    // A request cut by a listener restart must not hang the driver.
    config->timeout = std::chrono::seconds(20);
    auto client = NewDirectClient(*config);
    if (!client) {
      error_ = client.error().Message();
      return;
    }
    client_ = *client;
    driver_ = std::make_unique<ChurnDriver>(client_);
  }

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  ChurnDriver& Driver() { return *driver_; }
  AgentProcess* Agent() { return agent_.get(); }
  const KubeSimProcess& Sim() const { return sim_; }

  // Starts the agent and waits until its controllers run; false when it does not get there.
  bool StartAgent(const std::string& log_level = "debug") {
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"-metrics-addr=0", "-log-level=" + log_level, "-kubeconfig=" + sim_.KubeconfigPath()},
        std::vector<std::string>{std::string("POD_NAMESPACE=") + ChurnDriver::kAgentNamespace, "HOME=/nonexistent"});
    return agent_->Started() && agent_->WaitForRecord("Starting the Cmd.", std::chrono::seconds(60)).has_value();
  }

  // An admin request to kube-sim (/sim/...), retried while its listener is restarting;
  // null when it never answers.
  Json Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    RestRequest request;
    request.method = method;
    request.path = path;
    if (!body.is_null()) request.body = body.dump();
    for (int attempt = 0; attempt < 300; ++attempt) {
      auto answer = client_->Rest()->DoJson(ctx_, request);
      if (answer) return *answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

 private:
  KubeSimProcess sim_;
  std::string error_;
  std::shared_ptr<DirectClient> client_;
  std::unique_ptr<ChurnDriver> driver_;
  std::unique_ptr<AgentProcess> agent_;
  Context ctx_ = Context::Background();
};

}  // namespace kube::testing
