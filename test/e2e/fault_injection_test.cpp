// The agent's whole life through a storm: two clusters are driven through the same rounds of
// churn, one quiet and one whose API server misbehaves towards the agent all along (watches
// closed, history forgotten so re-watches meet 410, a share of watch events held back by up
// to 3 s, a share of requests answered with 500, 503, 429 with Retry-After and, for updates,
// 409 after the object really moved on; latency spikes; the listener restarted). Once the
// storm is over the stormy cluster must reach exactly the quiet one's state: no event
// missed, no write lost or doubled, no violation entry duplicated or missing, no intent
// lost; and in neither cluster has the agent deleted anything the churn did not ask it to.
// Then the same with a detach order issued in the middle of the storm.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <numeric>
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
    // 500, 503 and 429 (with Retry-After) each answer 4% of the agent's requests, but 1% of
    // its watch requests: a watch that fails backs off (doubling up to 30 s, reset only after
    // two quiet minutes, as client-go's), and at 4% a storm of a few minutes leaves every
    // watch re-opening only each half minute, the agent mostly blind and little tested.
    std::vector<Json> faults;
    int seed = 1;
    for (const Json& code : {Json{{"code", 500}}, Json{{"code", 503}}, Json{{"code", 429}, {"retryAfterSeconds", 1}}}) {
      for (const std::string verb : {"get", "list", "create", "update", "patch", "delete", "watch"}) {
        Json fault = {
            {"verb", verb}, {"probability", verb == "watch" ? 0.01 : 0.04}, {"seed", seed++}, {"userAgent", agent}};
        fault.update(code);
        faults.push_back(std::move(fault));
      }
    }
    // Stale: the object is rewritten first, so resending what was refused conflicts again
    // and only an update made on a fresh read gets through.
    faults.push_back({{"verb", "update"},
                      {"code", 409},
                      {"stale", true},
                      {"probability", 0.3},
                      {"seed", seed++},
                      {"userAgent", agent}});
    for (const Json& f : faults) cluster_.Admin("POST", "/sim/faults", f);
    cluster_.Admin("POST", "/sim/latency",
                   {{"milliseconds", 100},
                    {"maxMilliseconds", 1500},
                    {"probability", 0.15},
                    {"seed", seed++},
                    {"userAgent", agent}});
    // A share of the events of every agent watch is held back 0.2-3 s, and those behind one
    // wait with it: the agent's cache trails the server as on a loaded cluster.
    cluster_.Admin("POST", "/sim/watch-lag",
                   {{"userAgent", agent},
                    {"milliseconds", 200},
                    {"maxMilliseconds", 3000},
                    {"probability", kWatchLagShare},
                    {"seed", seed++}});
    thread_ = std::jthread([this](std::stop_token stop) { rage(stop); });
  }

  // The faults injected so far, of every kind.
  int Injected() {
    const Json counts = cluster_.Admin("GET", "/sim/state").value("faultsInjected", Json::object());
    int total = 0;
    for (const Json& n : counts) total += n.is_number_integer() ? n.get<int>() : 0;
    return total;
  }

  // Ends the storm and answers the faults injected, by kind.
  Json Stop() {
    thread_.request_stop();
    thread_.join();
    cluster_.Admin("DELETE", "/sim/watch-lag");
    cluster_.Admin("DELETE", "/sim/faults");
    return cluster_.Admin("GET", "/sim/state").value("faultsInjected", Json::object());
  }

 private:
  static constexpr double kWatchLagShare = 0.5;

  void rage(std::stop_token stop) {
    for (int tick = 1; !stop.stop_requested(); ++tick) {
      std::this_thread::sleep_for(500ms);
      // Every 4 s the watches close; every 10 s the history goes first, so the re-watch
      // meets 410 and relists. The listener restarts, down for a second, every 15 s for the
      // first 40 s, then once a minute: each restart ends every watch with an error, which
      // the agent's watches answer by backing off (doubling up to 30 s, reset only after two
      // quiet minutes, as client-go's), and a restart every 15 s for minutes would leave its
      // caches blind most of the time, a storm with little left to test.
      if (tick % 20 == 10) cluster_.Admin("POST", "/sim/forget-history");
      if (tick % 8 == 0 || tick % 20 == 10) cluster_.Admin("POST", "/sim/close-watches");
      if (tick < 80 ? tick % 30 == 15 : tick % 120 == 75) {
        cluster_.Admin("POST", "/sim/restart-listener", {{"downMilliseconds", 1000}});
      }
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
    began_ = ChurnDriver::Micros();
    quiet_ = std::make_unique<ChurnCluster>();
    stormy_ = std::make_unique<ChurnCluster>();
    for (ChurnCluster* c : {quiet_.get(), stormy_.get()}) {
      ASSERT_TRUE(c->Ready()) << c->Error();
      ASSERT_TRUE(c->Driver().Prepare()) << c->Driver().LastError();
      c->FollowRequests();
      ASSERT_TRUE(c->StartAgent()) << (c->Agent() ? c->Agent()->Log() : "");
    }
  }

  // Drives both clusters through `rounds` (then `then`, when given) — the quiet one at full
  // speed, the stormy one paced so the churn spans at least `span` of the storm, at least
  // 1.5 s between rounds — and answers the faults.
  // With min_faults, the storm goes on after the churn (up to three minutes) until it has
  // injected that many: how many a run meets depends on how busy the agent keeps itself.
  Json driveThroughStorm(int rounds, std::chrono::seconds span, const std::function<bool(ChurnDriver&)>& then = nullptr,
                         int min_faults = 0) {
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
      std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now() + 1500ms, began + span * r / rounds));
    }
    EXPECT_TRUE(stormy_->Driver().FinalAudit()) << stormy_->Driver().LastError();
    if (then) {
      EXPECT_TRUE(then(stormy_->Driver())) << stormy_->Driver().LastError() << "\n" << recordsOf(*stormy_);
    }
    // The storm outlasts the churn a little, so the last writes meet it too.
    std::this_thread::sleep_for(5s);
    for (const auto until = std::chrono::steady_clock::now() + 180s;
         storm.Injected() < min_faults && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1s);
    }
    Json injected = storm.Stop();
    storm_ended_ = std::chrono::steady_clock::now();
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

  // The agent's last log records that name `object` ({"namespace", "name"}), for failure
  // messages.
  static std::string recordsAbout(ChurnCluster& cluster, const Json& object) {
    std::vector<std::string> found;
    for (Json record : cluster.Agent()->Records()) {
      if (record.is_object()) record.erase("stacktrace");
      const std::string text = record.dump();
      if (text.find(object.value("name", "")) != std::string::npos &&
          text.find(object.value("namespace", "")) != std::string::npos) {
        found.push_back(text.substr(0, 400));
      }
    }
    std::string out;
    for (std::size_t i = found.size() > 20 ? found.size() - 20 : 0; i < found.size(); ++i) out += found[i] + "\n";
    return out;
  }

  // Every delete the agent made in `cluster` is one the churn asked for (see
  // ChurnDriver::UnaskedDeletes), and none went unseen.
  // NOLINTNEXTLINE(readability-make-member-function-const): it records through the fixture; const would misstate it
  void expectOnlyAskedDeletes(ChurnCluster& cluster, const char* which) {
    const std::vector<Json> requests = cluster.AgentCreatesAndDeletes();
    EXPECT_FALSE(cluster.RequestsMissed()) << which << ": kube-sim's request log turned over between two reads";
    for (const Json& unasked : cluster.Driver().UnaskedDeletes(requests, began_)) {
      ADD_FAILURE() << which << ": the agent deleted what the churn did not ask for: " << unasked["why"]
                    << "\nthe agent's last records about it:\n"
                    << recordsAbout(cluster, unasked);
    }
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

  // While the test waits, every few seconds, each constraint that does not hold the final
  // audit is audited again, as Gatekeeper's periodic audit would (ChurnDriver::ReauditLost
  // says when that happens), and intents that report an error are reminded
  // (ChurnDriver::NudgeFailedIntents says why). Nothing else is touched: a report or an
  // event the agent dropped is not repaired by the test and shows as a difference.
  static std::function<bool()> reauditing(ChurnCluster& cluster, std::function<bool()> pred) {
    return reminding(std::move(pred), [&cluster] {
      cluster.Driver().ReauditLost();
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
  // storm; on failure shows the difference as a JSON patch from the quiet state. Then checks
  // what the agent deleted, in both clusters.
  void expectStormyConvergesTo(const Json& want) {
    Json got;
    bool converged =
        eventually(reauditing(*stormy_, [&] { return (got = stormy_->Driver().Snapshot()) == want; }), kConvergence);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - storm_ended_);
    std::cout << "[ faults   ] converged " << took.count() << " s after the storm" << std::endl;
    RecordProperty("convergenceSeconds", static_cast<int>(took.count()));
    EXPECT_TRUE(converged) << "difference from the quiet run: " << Json::diff(want, got).dump(1)
                           << "\nthe stormy agent's last records:\n"
                           << recordsOf(*stormy_);
    expectOnlyAskedDeletes(*quiet_, "quiet");
    expectOnlyAskedDeletes(*stormy_, "stormy");
  }

  std::unique_ptr<ChurnCluster> quiet_;
  std::unique_ptr<ChurnCluster> stormy_;
  std::chrono::steady_clock::time_point storm_ended_;
  std::int64_t began_ = 0;  // micros, the zero of the times failure messages name
};

TEST_F(FaultInjectionTest, TheWholeLifeThroughAStormEndsAsAQuietRunDoes) {
  const Json injected = driveThroughStorm(60, 180s, nullptr, 1000);
  for (const char* kind : {"500", "503", "429", "409-stale", "latency", "watch-lag", "close-watches", "forget-history",
                           "restart-listener"}) {
    EXPECT_GT(injected.value(kind, 0), 0) << kind << " was never injected: " << injected;
  }
  const int total =
      std::accumulate(injected.begin(), injected.end(), 0, [](int sum, const Json& n) { return sum + n.get<int>(); });
  EXPECT_GE(total, 1000) << injected;
  const Json want = settledQuietState([](const Json& state) {
    return ChurnDriver::IntentsComplete(state) && ChurnDriver::AuditsNotInPlace(state).empty();
  });
  // The quiet run itself holds what the agent promises: every intent done, each violation
  // entry once, every reported violation mirrored, and violations mirrored at all.
  EXPECT_TRUE(ChurnDriver::DuplicateViolations(want).empty());
  EXPECT_EQ(ChurnDriver::MissingViolationEntries(want), std::vector<std::string>{}) << want.dump(1);
  std::size_t violations = 0;
  for (const auto& [key, obj] : want.items()) violations += key.starts_with("OpaViolation ");
  EXPECT_GT(violations, 0u) << want.dump(1);
  expectStormyConvergesTo(want);
  EXPECT_EQ(ChurnDriver::MissingViolationEntries(stormy_->Driver().Snapshot()), std::vector<std::string>{});
}

TEST_F(FaultInjectionTest, ADetachInTheMiddleOfAStormEndsAsAQuietDetachDoes) {
  // The order comes once the edits are applied and the final audits mirrored (in the storm,
  // for the stormy cluster): an order overtaking an edit still queued releases the object
  // as it was, by design, and the two runs would differ by when, not by what was lost. The
  // OpaViolations the released OpaPolicies owned stay, owned by no one, as they were when
  // the order came; waiting for every reported violation to have its entry, and no other,
  // makes them the same in both runs, so they are compared in full.
  driveThroughStorm(8, 40s, [](ChurnDriver& driver) {
    const bool ready = eventually(reminding([&] { return driver.IntentsCurrent() && driver.ViolationsMirrored(); },
                                            [&] {
                                              driver.ReauditLost();
                                              driver.NudgeFailedIntents();
                                            }),
                                  kConvergence);
    return ready && driver.Detach();
  });
  const Json want = settledQuietState([](const Json& state) {
    if (!ChurnDriver::AuditsNotInPlace(state).empty()) return false;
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
  expectStormyConvergesTo(want);
}

}  // namespace
}  // namespace rulewarden
