#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apis/apis.h"
#include "kube/core/builtin_kinds.h"
#include "support/agent_process.h"
#include "support/kube_sim_suite.h"

namespace kube::testing {

// A suite that runs the agent binary against one shared kube-sim acting as Gatekeeper with
// the agent's CRDs. The agent runs as in a pod of agent_namespace_, which a suite may
// change before it creates that namespace or starts the agent.
template <class Suite>
class AgentSuite : public KubeSimSuite<Suite> {
 public:
  static std::vector<std::string> SimArgs() { return {"--gatekeeper", "--crds", RULEWARDEN_SOURCE_DIR "/deploy/crds"}; }

 protected:
  // Creates obj and returns it as stored. One that exists already counts as created, since
  // the suite's tests share one kube-sim; any other failure is fatal, as an ASSERT is.
  Json create(Json obj) {
    [&] {
      auto created = this->client_->Create(ctx_, obj);
      ASSERT_TRUE(created || IsAlreadyExists(created.error())) << created.error().Message();
    }();
    return obj;
  }

  // The agent's namespace and the "stack-config" in it that names the cluster, which the
  // agent reads at start; returns that config.
  Json createAgentNamespace(const std::string& cluster_uid) {
    create({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", agent_namespace_}}}});
    return create({{"apiVersion", "v1"},
                   {"kind", "ConfigMap"},
                   {"metadata", {{"name", "stack-config"}, {"namespace", agent_namespace_}}},
                   {"data", {{"resource_uid", cluster_uid}, {"cluster_name", "e2e"}, {"org_id", "org"}}}});
  }

  // Starts the agent with args and a connection through kubeconfig (kube-sim's when empty).
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> args = {"-metrics-addr=0"},
                                           const std::string& kubeconfig = "") {
    args.push_back("-kubeconfig=" + (kubeconfig.empty() ? this->sim_->KubeconfigPath() : kubeconfig));
    auto agent = std::make_unique<AgentProcess>(
        std::move(args), std::vector<std::string>{"POD_NAMESPACE=" + agent_namespace_, "HOME=/nonexistent"});
    EXPECT_TRUE(agent->Started()) << agent->Error();
    return agent;
  }

  // A request to kube-sim's own endpoints (/sim/...), with body unless it is null.
  Result<Json> admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    RestRequest request;
    request.method = method;
    request.path = path;
    if (!body.is_null()) request.body = DumpJson(body);
    return this->client_->Rest()->DoJson(ctx_, request);
  }

  Context ctx_ = Context::Background();
  std::string agent_namespace_ = "corvex-system-orrin";
};

// A suite for the agent's start-up steps, which take connection settings and a scheme:
// one kube-sim serving the agent's CRDs, its admin settings, and a scheme that knows the
// agent's kinds.
template <class Suite>
class AgentKindsSuite : public KubeSimSuite<Suite> {
 public:
  static std::vector<std::string> SimArgs() { return {"--crds", RULEWARDEN_SOURCE_DIR "/deploy/crds"}; }

 protected:
  void SetUp() override {
    KubeSimSuite<Suite>::SetUp();
    if (this->setUpStopped()) return;
    auto config = this->sim_->RestConfig();
    ASSERT_TRUE(config) << config.error().Message();
    config_ = *config;
    ASSERT_TRUE(rulewarden::apis::AddToScheme(*scheme_));
  }

  RestConfig config_;
  std::unique_ptr<Scheme> scheme_ = NewDefaultScheme();
  Context ctx_ = Context::Background();
};

}  // namespace kube::testing
