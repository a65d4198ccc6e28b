// The agent's whole life through a storm: two clusters are driven through the same rounds of
// churn, one quiet and one whose API server misbehaves towards the agent all along (watches
// closed, history forgotten so re-watches meet 410, a share of requests answered with 500,
// 503, 429 with Retry-After and, for updates, 409; latency spikes; the listener restarted).
// Once the storm is over the stormy cluster must reach exactly the quiet one's state: no
// event missed, no write lost or doubled, no violation entry duplicated, no intent lost.
// Then the same with a detach order issued in the middle of the storm.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <thread>

#include "support/churn_cluster.h"
#include "support/eventually.h"

namespace rulewarden {
namespace {

using namespace std::chrono_literals;
using kube::Json;
using kube::testing::ChurnCluster;
using kube::testing::ChurnDriver;
using kube::testing::eventually;

// The storm kube-sim raises against the agent's requests while it lasts. Shares are drawn
// from fixed seeds; which request meets which fault still depends on the agent's timing.
class Storm {
 public:
  explicit Storm(ChurnCluster& cluster) : cluster_(cluster) {
    const std::string agent = ChurnCluster::kAgentUserAgent;
    const std::vector<Json> faults = {
        {{"code", 500}, {"probability", 0.04}, {"seed", 1}, {"userAgent", agent}},
        {{"code", 503}, {"probability", 0.04}, {"seed", 2}, {"userAgent", agent}},
        {{"code", 429}, {"retryAfterSeconds", 1}, {"probability", 0.04}, {"seed", 3}, {"userAgent", agent}},
        {{"verb", "update"}, {"code", 409}, {"probability", 0.15}, {"seed", 4}, {"userAgent", agent}},
    };
    for (const Json& f : faults) cluster_.Admin("POST", "/sim/faults", f);
    cluster_.Admin("POST", "/sim/latency",
                   {{"milliseconds", 100}, {"maxMilliseconds", 1500}, {"probability", 0.03}, {"seed", 5},
                    {"userAgent", agent}});
    thread_ = std::jthread([this](std::stop_token stop) { rage(stop); });
  }

  // Ends the storm and answers the faults injected, by kind.
  Json Stop() {
    thread_.request_stop();
    thread_.join();
    cluster_.Admin("DELETE", "/sim/faults");
    return cluster_.Admin("GET", "/sim/state").value("faultsInjected", Json::object());
  }

 private:
  void rage(std::stop_token stop) {
    for (int tick = 1; !stop.stop_requested(); ++tick) {
      std::this_thread::sleep_for(500ms);
      // Every 4 s the watches close; every 10 s the history goes first, so the re-watch
      // meets 410 and relists; every 15 s the listener restarts, down for a second.
      if (tick % 20 == 10) cluster_.Admin("POST", "/sim/forget-history");
      if (tick % 8 == 0 || tick % 20 == 10) cluster_.Admin("POST", "/sim/close-watches");
      if (tick % 30 == 15) cluster_.Admin("POST", "/sim/restart-listener", {{"downMilliseconds", 1000}});
    }
  }

  ChurnCluster& cluster_;
  std::jthread thread_;
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  // A key that failed again and again in the storm waits out its back-off before its next
  // try: it doubles with each failure in a row (5 ms up to 1000 s, controller-runtime's
  // default), and a listener restart alone (one second down) costs a busy key eight
  // failures in a row. An OpaPolicy hears of every audit pass, which wakes it; a quota
  // policy or a PolicyDefinition that no later event wakes retries when its back-off ends.
  // Intents that report the error are reminded while the test waits; an intent whose last
  // failure left no error in its status is not, so the bound is the longest back-off the
  // agent may legitimately be waiting out, and only a key the agent lost fails the test
  // (ctest gives these tests 40 minutes). The usual run converges within a minute.
  static constexpr auto kConvergence = 1020s;

  void SetUp() override {
    if (!kube::testing::KubeSimProcess::Available()) GTEST_SKIP() << "kube-sim is not built";
    quiet_ = std::make_unique<ChurnCluster>();
    stormy_ = std::make_unique<ChurnCluster>();
    for (ChurnCluster* c : {quiet_.get(), stormy_.get()}) {
      ASSERT_TRUE(c->Ready()) << c->Error();
      ASSERT_TRUE(c->Driver().Prepare()) << c->Driver().LastError();
      ASSERT_TRUE(c->StartAgent()) << (c->Agent() ? c->Agent()->Log() : "");
    }
  }

  // Drives both clusters through `rounds` (then `then`, when given) — the quiet one at full
  // speed, the stormy one paced so the churn spans the storm — and answers the faults.
  Json driveThroughStorm(int rounds, const std::function<bool(ChurnDriver&)>& then = nullptr) {
    std::jthread quiet([&] {
      for (int r = 0; r < rounds; ++r) EXPECT_TRUE(quiet_->Driver().Round(r)) << quiet_->Driver().LastError();
      EXPECT_TRUE(quiet_->Driver().FinalAudit()) << quiet_->Driver().LastError();
      if (then) {
        EXPECT_TRUE(then(quiet_->Driver())) << quiet_->Driver().LastError() << "\n" << recordsOf(*quiet_);
      }
    });
    // The storm begins once the agent is at work (its first round applied and audited): a
    // start-up sweep that cannot list ends the process by design, for its Deployment to
    // start it again, which no test here would do.
    if (!stormy_->Driver().Round(0)) {
      ADD_FAILURE() << "round 0: " << stormy_->Driver().LastError() << "\n" << recordsOf(*stormy_);
      return nullptr;
    }
    Storm storm(*stormy_);
    const auto began = std::chrono::steady_clock::now();
    for (int r = 1; r < rounds; ++r) {
      if (!stormy_->Driver().Round(r)) {
        ADD_FAILURE() << "round " << r << ": " << stormy_->Driver().LastError() << "\n" << recordsOf(*stormy_);
        break;
      }
      std::this_thread::sleep_for(1500ms);
    }
    EXPECT_TRUE(stormy_->Driver().FinalAudit()) << stormy_->Driver().LastError();
    if (then) {
      EXPECT_TRUE(then(stormy_->Driver())) << stormy_->Driver().LastError() << "\n" << recordsOf(*stormy_);
    }
    // The storm outlasts the churn a little, so the last writes meet it too.
    while (std::chrono::steady_clock::now() - began < 40s) std::this_thread::sleep_for(500ms);
    Json injected = storm.Stop();
    stormEnded_ = std::chrono::steady_clock::now();
    std::cout << "[ faults   ] injected during the storm: " << injected.dump() << std::endl;
    RecordProperty("faultsInjected", injected.dump());
    return injected;
  }

  // The agent's last log records, for failure messages.
  static std::string recordsOf(ChurnCluster& cluster) {
    const auto records = cluster.Agent()->Records();
    std::string out;
    for (std::size_t i = records.size() > 60 ? records.size() - 60 : 0; i < records.size(); ++i) {
      Json brief = records[i];
      if (brief.is_object()) brief.erase("stacktrace");
      out += brief.dump().substr(0, 400) + "\n";
    }
    auto exited = cluster.Agent()->Wait(std::chrono::seconds(0));
    return out + (exited ? "the agent exited with " + std::to_string(*exited) : "the agent runs");
  }

  // A wait's predicate that also runs `remind` every few seconds while it is not yet true.
  static std::function<bool()> reminding(std::function<bool()> pred, std::function<void()> remind) {
    auto next = std::chrono::steady_clock::now() + 5s;
    return [pred = std::move(pred), remind = std::move(remind), next]() mutable {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= next) {
        remind();
        next = std::chrono::steady_clock::now() + 5s;
      }
      return false;
    };
  }

  // Gatekeeper audits again and again; so does this test while it waits, every few seconds.
  // One audit written just before the garbage collector replaced a constraint (its
  // OpaPolicy deleted and created again in the churn) would otherwise be lost with it, in
  // either cluster, and with it the violations it shows. Intents that report an error are
  // reminded at the same pace (ChurnDriver::NudgeFailedIntents says why).
  static std::function<bool()> reauditing(ChurnCluster& cluster, std::function<bool()> pred) {
    return reminding(std::move(pred), [&cluster] {
      cluster.Driver().FinalAudit();
      cluster.Driver().NudgeFailedIntents();
    });
  }

  // The quiet cluster's final state: a snapshot that stays the same for five seconds and
  // satisfies `done`.
  Json settledQuietState(const std::function<bool(const Json&)>& done) {
    Json last;
    auto stable_since = std::chrono::steady_clock::now();
    bool settled = eventually(reauditing(*quiet_,
                                         [&] {
                                           Json now = quiet_->Driver().Snapshot();
                                           if (now != last || now.is_null() || !done(now)) {
                                             last = now;
                                             stable_since = std::chrono::steady_clock::now();
                                             return false;
                                           }
                                           return std::chrono::steady_clock::now() - stable_since >= 5s;
                                         }),
                              kConvergence);
    EXPECT_TRUE(settled) << last.dump(1) << quiet_->Agent()->Log();
    return last;
  }

  // Waits for the stormy cluster to reach `want`, printing how long that took after the
  // storm; on failure shows the difference as a JSON patch from the quiet state.
  void expectStormyConvergesTo(const Json& want, const std::function<Json(Json)>& view = nullptr) {
    Json got;
    bool converged = eventually(reauditing(*stormy_,
                                           [&] {
                                             got = stormy_->Driver().Snapshot();
                                             if (view) got = view(std::move(got));
                                             return got == want;
                                           }),
                                kConvergence);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stormEnded_);
    std::cout << "[ faults   ] converged " << took.count() << " s after the storm" << std::endl;
    RecordProperty("convergenceSeconds", static_cast<int>(took.count()));
    ASSERT_TRUE(converged) << "difference from the quiet run: " << Json::diff(want, got).dump(1)
                           << "\nthe stormy agent's last records:\n" << recordsOf(*stormy_);
  }

  std::unique_ptr<ChurnCluster> quiet_;
  std::unique_ptr<ChurnCluster> stormy_;
  std::chrono::steady_clock::time_point stormEnded_;
};

TEST_F(FaultInjectionTest, TheWholeLifeThroughAStormEndsAsAQuietRunDoes) {
  const Json injected = driveThroughStorm(20);
  for (const char* kind : {"500", "503", "429", "409", "latency", "close-watches", "forget-history",
                           "restart-listener"}) {
    EXPECT_GT(injected.value(kind, 0), 0) << kind << " was never injected: " << injected;
  }
  const Json want = settledQuietState(&ChurnDriver::IntentsComplete);
  // The quiet run itself holds what the agent promises: every intent done, each violation
  // entry once, and violations mirrored at all.
  EXPECT_TRUE(ChurnDriver::DuplicateViolations(want).empty());
  std::size_t violations = 0;
  for (const auto& [key, obj] : want.items()) violations += key.starts_with("OpaViolation ");
  EXPECT_GT(violations, 0u) << want.dump(1);
  expectStormyConvergesTo(want);
}

// A detach deletes the intents orphaning their dependents, so the OpaViolations stay behind
// without an owner (until the next start's sweep), holding whatever their policies mirrored
// up to the order: which audit that was depends on timing, not on anything lost.
Json withoutOrphanedViolations(Json state) {
  for (auto it = state.begin(); it != state.end();) {
    const Json* refs = kube::NestedField(it.value(), {"metadata", "ownerReferences"});
    if (it.key().starts_with("OpaViolation ") && (refs == nullptr || refs->empty())) {
      it = state.erase(it);
    } else {
      ++it;
    }
  }
  return state;
}

TEST_F(FaultInjectionTest, ADetachInTheMiddleOfAStormEndsAsAQuietDetachDoes) {
  // The order comes once the edits are applied (in the storm, for the stormy cluster): an
  // order overtaking an edit still queued releases the object as it was, by design, and
  // the two runs would differ by when, not by what was lost.
  driveThroughStorm(8, [](ChurnDriver& driver) {
    const bool current = eventually(
        reminding([&] { return driver.IntentsCurrent(); }, [&] { driver.NudgeFailedIntents(); }), kConvergence);
    return current && driver.Detach();
  });
  const Json want = settledQuietState([](const Json& state) {
    for (const auto& [key, obj] : state.items()) {
      if (key.starts_with("OpaPolicy ") || key.starts_with("PolicyDefinition ") ||
          key.starts_with("NamespaceQuotaPolicy ")) {
        return false;
      }
    }
    const Json order = state.value("DetachConfig /detach-churn", Json::object());
    const Json* entries = kube::NestedField(order, {"status", "extensionStatus"});
    return entries != nullptr && entries->dump().find("Succeeded") != std::string::npos;
  });
  // Released and kept: the templates and constraints stay, owned by no intent.
  std::size_t templates = 0;
  for (const auto& [key, obj] : want.items()) {
    if (!key.starts_with("ConstraintTemplate ")) continue;
    ++templates;
    EXPECT_FALSE(obj["metadata"].contains("ownerReferences") && !obj["metadata"]["ownerReferences"].empty()) << key;
  }
  EXPECT_GT(templates, 0u) << want.dump(1);
  expectStormyConvergesTo(withoutOrphanedViolations(want), withoutOrphanedViolations);
}

}  // namespace
}  // namespace rulewarden
