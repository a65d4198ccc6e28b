#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

  // Reads kube-sim's request log from now on, once a second, keeping the agent's creates and
  // deletes. The log holds only the last 10,000 requests; a second is far fewer than that
  // even in a storm, and a turnover between two reads is noticed (RequestsMissed), never
  // silent.
  void FollowRequests() {
    follower_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        readRequests();
        for (int i = 0; i < 10 && !stop.stop_requested(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  // Every create and delete request the agent has made since FollowRequests, as kube-sim
  // logged them (verb, resource, group, namespace, name, code, micros), the log read once
  // more first.
  std::vector<Json> AgentCreatesAndDeletes() {
    readRequests();
    std::lock_guard lock(mu_);
    return writes_;
  }

  // Whether the log turned over between two reads, so that requests went unseen.
  bool RequestsMissed() {
    std::lock_guard lock(mu_);
    return missed_;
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
  // Takes the entries logged since the last read. Entries are stamped under the log's lock
  // with a steady clock ("micros"), so they are in order and the last one read marks where
  // the next read goes on; several requests may share a microsecond, so the count read at
  // that microsecond goes with it.
  void readRequests() {
    std::lock_guard read(read_mu_);
    const Json log = Admin("GET", "/sim/requests");
    if (!log.is_array() || log.empty()) return;
    auto microsOf = [](const Json& entry) { return entry.value("micros", std::int64_t{0}); };
    std::lock_guard lock(mu_);
    std::int64_t atCursor = 0;  // entries of this read stamped with the cursor's microsecond
    for (const Json& entry : log) atCursor += microsOf(entry) == cursor_;
    if (cursor_ != 0 && (microsOf(log.front()) > cursor_ || atCursor < taken_at_cursor_)) missed_ = true;
    std::int64_t skip = taken_at_cursor_;
    for (const Json& entry : log) {
      const std::int64_t micros = microsOf(entry);
      if (micros < cursor_ || (micros == cursor_ && skip-- > 0)) continue;
      const std::string verb = entry.value("verb", "");
      if ((verb == "create" || verb.starts_with("delete")) &&
          entry.value("userAgent", "").starts_with(kAgentUserAgent)) {
        writes_.push_back(entry);
      }
    }
    const std::int64_t last = microsOf(log.back());
    std::int64_t atLast = 0;
    for (const Json& entry : log) atLast += microsOf(entry) == last;
    cursor_ = last;
    taken_at_cursor_ = atLast;
  }

  KubeSimProcess sim_;
  std::string error_;
  std::shared_ptr<DirectClient> client_;
  std::unique_ptr<ChurnDriver> driver_;
  std::unique_ptr<AgentProcess> agent_;
  Context ctx_ = Context::Background();
  std::mutex read_mu_;  // one read of the log at a time, so the cursor moves in order
  std::mutex mu_;
  std::vector<Json> writes_;
  std::int64_t cursor_ = 0;
  std::int64_t taken_at_cursor_ = 0;
  bool missed_ = false;
  // Last, so that it stops before what it reads with goes.
  std::jthread follower_;
};

}  // namespace kube::testing
