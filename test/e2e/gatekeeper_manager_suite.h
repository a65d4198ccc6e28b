#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "apis/apis.h"
#include "kube/cache/cached_client.h"
#include "kube/client/direct_client.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "support/cannot_run.h"
#include "support/eventually.h"
#include "support/kube_sim_process.h"
#include "support/samples.h"

namespace rulewarden::testing {

// Suites that share one kube-sim acting as Gatekeeper (with the agent's kinds and the
// K8sRequiredLabels template installed) and one running manager with the agent's scheme
// and a dynamic watch manager. A suite registers its controllers, if any, in
// StartSuite's hook; the manager's cache is synced before the tests run.
class GatekeeperManagerSuite : public ::testing::Test {
 protected:
  using Json = kube::Json;
  using RegisterFunc = std::function<bool(kube::Manager&, kube::WatchManager&)>;

  static constexpr char kManagerUserAgent[] = "suite-manager";

  static void StartSuite(const RegisterFunc& register_controllers) {
    using namespace std::chrono_literals;
    if (!kube::testing::KubeSimProcess::Available()) return;
    sim_ = new kube::testing::KubeSimProcess(
        {"--gatekeeper", "--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"});
    if (!sim_->Ready()) return;
    auto config = sim_->RestConfig();
    if (!config) return;
    // A name of its own, so that a fault can be aimed at the manager's requests alone.
    config->user_agent = kManagerUserAgent;
    kube::ManagerOptions options;
    options.metrics_bind_address = "0";
    options.scheme = std::make_shared<kube::Scheme>();
    if (!apis::AddToScheme(*options.scheme)) return;
    auto manager = kube::Manager::New(*config, options);
    if (!manager) return;
    manager_ = manager->release();
    watches_ = std::make_shared<kube::WatchManager>(manager_->GetCache(), kube::log::Logger());
    if (!manager_->Add(watches_)) return;
    if (register_controllers && !register_controllers(*manager_, *watches_)) return;
    run_ = new std::pair(kube::WithCancel(kube::Context::Background()));
    runner_ = new std::jthread([] { (void)manager_->Start(run_->first); });
    auto [sync_ctx, sync_cancel] = kube::WithTimeout(run_->first, 60s);
    ready_ = manager_->GetCache().WaitForCacheSync(sync_ctx);
    sync_cancel();
    // The K8sRequiredLabels kind exists from the start; tests install others late.
    Json tmpl = kube::testing::ReadSample("k8srequiredlabels-template.json");
    ready_ = ready_ && direct().Create(ctx(), tmpl).has_value();
    ready_ = ready_ && kube::testing::eventually([] {
               Json probe = Json::object();
               kube::SetGVK(probe, {"constraints.gatekeeper.sh", "v1beta1", "K8sRequiredLabelsList"});
               return direct().List(ctx(), probe).has_value();
             });
  }

  static void StopSuite() {
    if (run_) run_->second();
    delete runner_;
    runner_ = nullptr;
    delete run_;
    run_ = nullptr;
    watches_.reset();
    clients_.clear();
    delete manager_;
    manager_ = nullptr;
    delete sim_;
    sim_ = nullptr;
    ready_ = false;
  }

  void SetUp() override {
    if (!kube::testing::KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
    ASSERT_TRUE(sim_->Ready()) << sim_->Error();
    ASSERT_TRUE(ready_) << "the manager did not start";
  }

  static kube::Context ctx() { return kube::Context::Background(); }
  static kube::Client& direct() { return manager_->GetAPIReader(); }
  static kube::Status create(Json obj) { return direct().Create(ctx(), obj); }

  static Json intent(const std::string& name, const std::string& policy_text) {
    return {{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
            {"kind", "OpaPolicy"},
            {"metadata", {{"name", name}}},
            {"spec", {{"policy", policy_text}}}};
  }

  // The cluster-scoped object, read from the server; null when it cannot be read.
  static Json get(const kube::GroupVersionKind& gvk, const std::string& name) {
    Json obj = Json::object();
    kube::SetGVK(obj, gvk);
    if (!direct().Get(ctx(), {"", name}, obj)) return nullptr;
    return obj;
  }

  // An admin request to kube-sim (/sim/...); null when it fails.
  static Json sim(const std::string& method, const std::string& path, const std::string& body = "") {
    kube::RestRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    auto answer = dynamic_cast<kube::DirectClient&>(direct()).Rest()->DoJson(ctx(), request);
    return answer ? *answer : Json();
  }

  // Holds back the delivery of the resource's watch events by `milliseconds`, as a watch
  // that trails the server does; the lag lasts until endWatchLag. False when kube-sim
  // refused it.
  static bool lagWatches(const std::string& resource, int milliseconds) {
    return !sim("POST", "/sim/watch-lag", kube::DumpJson(Json{{"resource", resource}, {"milliseconds", milliseconds}}))
                .is_null();
  }
  static void endWatchLag() { sim("DELETE", "/sim/watch-lag"); }

  // kube-sim's request log since the last reset, oldest first. A log that cannot be read
  // fails the test and reads as empty: a check that nothing was requested must never pass
  // because nothing could be read.
  static Json requestLog() {
    Json log = sim("GET", "/sim/requests");
    if (log.is_array()) return log;
    ADD_FAILURE() << "kube-sim's request log cannot be read";
    return Json::array();
  }

  // Whether a request log entry is a write: a create, update, patch or delete.
  static bool isWrite(const Json& entry) {
    const std::string verb = kube::NestedStringOr(entry, {"verb"});
    return verb == "create" || verb == "update" || verb == "patch" || verb == "delete";
  }

  // Writes kube-sim has served since the last reset for clients of this user agent; -1
  // when the log cannot be read, so that it can be polled. The manager's own controllers
  // may meanwhile still settle intents from a stale cache, which does not count.
  static std::int64_t writes(const std::string& user_agent) {
    const Json log = sim("GET", "/sim/requests");
    if (!log.is_array()) return -1;
    std::int64_t n = 0;
    for (const auto& entry : log) {
      if (isWrite(entry) && kube::NestedStringOr(entry, {"userAgent"}) == user_agent) ++n;
    }
    return n;
  }

  // A client over the suite's cache whose writes carry the given user agent, for
  // reconcilers the tests run themselves; it lives as long as the suite. Null on failure.
  static kube::Client* cachedClientAs(const std::string& user_agent) {
    auto config = sim_->RestConfig();
    if (!config) return nullptr;
    config->user_agent = user_agent;
    auto writer = kube::NewDirectClient(*config);
    if (!writer) return nullptr;
    clients_.push_back(std::make_shared<kube::CachedClient>(manager_->GetCache(), *writer));
    return clients_.back().get();
  }

  static inline std::vector<std::shared_ptr<kube::Client>> clients_;  // outlive the reconcilers
  static inline kube::testing::KubeSimProcess* sim_ = nullptr;
  static inline kube::Manager* manager_ = nullptr;
  static inline std::shared_ptr<kube::WatchManager> watches_;
  static inline std::pair<kube::Context, kube::CancelFunc>* run_ = nullptr;
  static inline std::jthread* runner_ = nullptr;
  static inline bool ready_ = false;
};

}  // namespace rulewarden::testing
