// Leader election against kube-sim: the Lease it writes, optimistic concurrency between
// candidates, waiting, takeover after expiry, and the loss of leadership when renewals fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>
#include <string_view>
#include <thread>

#include "kube/leaderelection/leader_elector.h"
#include "support/eventually.h"
#include "support/kube_sim_suite.h"

namespace kube::leaderelection {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr char kNamespace[] = "default";

// Short timings keep the suite quick; the record still says one second.
LeaderElectionConfig fastConfig() {
  // The three times must stay in this order: several retries fit into the renew deadline, and the
  // deadline ends before the lease expires, so a leader that cannot renew gives up before another
  // may take over.
  LeaderElectionConfig config;
  config.lease_duration = 1s;
  config.renew_deadline = 500ms;
  config.retry_period = 100ms;
  return config;
}

// One candidate campaigning on a thread of its own, with a client of its own.
class Candidate {
 public:
  // client_ is declared before lock_, so it is already set when the lock is built from it.
  Candidate(std::shared_ptr<Client> client, const std::string& lease, const std::string& identity)
      : client_(std::move(client)), lock_(*client_, kNamespace, lease, identity) {
    LeaderElectionConfig config = fastConfig();
    config.on_started_leading = [this](const Context& leading) {
      // The context is stored before the flag is set. A test thread that has seen StartedLeading()
      // return true can then read leading_ without a lock.
      leading_ = leading;
      started_leading_ = true;
    };
    elector_ = std::make_unique<LeaderElector>(lock_, config, log::Logger());
  }
  ~Candidate() { Stop(); }

  // Run blocks until the campaign or the leadership ends, hence the thread. The result is stored
  // before returned_ is set, so Returned() being true means Result() can be read.
  void Start() {
    runner_ = std::jthread([this] {
      result_ = elector_->Run(run_.first);
      returned_ = true;
    });
  }
  // Stops campaigning or leading without giving the Lease up, as a killed process would.
  void Stop() {
    // Cancel first, then join: assigning an empty jthread waits for the old thread, which leaves
    // Run because its context is cancelled. The destructor calls this again after a test has done
    // so, and then there is no thread left to wait for.
    run_.second();
    runner_ = {};
  }

  LeaderElector& Elector() { return *elector_; }
  bool StartedLeading() const { return started_leading_; }
  bool Returned() const { return returned_; }
  // Not guarded by a lock: read it only after Returned() is true or Stop() has come back.
  const Status& Result() const { return result_; }
  // False until leadership has started, then true once the context handed to the callback is done.
  bool LeadingEnded() const { return leading_ && leading_->Done(); }

 private:
  std::shared_ptr<Client> client_;
  LeaseLock lock_;
  std::unique_ptr<LeaderElector> elector_;
  // The context passed to Run, and the function that cancels it.
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  std::atomic<bool> started_leading_ = false;
  std::atomic<bool> returned_ = false;
  std::optional<Context> leading_;  // written before started_leading_ is set
  Status result_;
  std::jthread runner_;
};

class LeaderElectorSimTest : public testing::KubeSimSuite<LeaderElectorSimTest> {
 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    if (setUpStopped()) return;
    // The lease is named after the running test, so tests do not meet on one lease. Kubernetes
    // object names must be lower case, hence the conversion.
    lease_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // tolower is undefined for negative values, so the character goes through unsigned char first.
    for (auto& c : lease_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  void TearDown() override {
    // There is no client if the set-up stopped early. Otherwise the injected faults are removed,
    // so that they do not outlast the test that asked for them.
    if (client_) {
      EXPECT_TRUE(admin("DELETE", "/sim/faults", Json::object()));
    }
  }

  // Each candidate gets a client of its own, as separate processes would have.
  std::unique_ptr<Candidate> candidate(const std::string& identity) {
    auto client = sim_->Client();
    EXPECT_TRUE(client) << client.error().Message();
    return std::make_unique<Candidate>(*client, lease_, identity);
  }

  // Reads the lease as untyped JSON, so tests see the stored fields themselves; apiVersion and
  // kind are filled in beforehand to tell the client what to fetch. If the read fails the test is
  // marked failed, but the object is still returned.
  Json lease() {
    Json obj = {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}};
    auto got = client_->Get(ctx_, {kNamespace, lease_}, obj);
    EXPECT_TRUE(got) << got.error().Message();
    return obj;
  }

  // Sends a raw REST request to the simulator's own endpoints, which are not Kubernetes objects.
  // The body is left out for GET.
  Result<Json> admin(const std::string& method, const std::string& path, const Json& body) {
    RestRequest request;
    request.method = method;
    request.path = path;
    if (method != "GET") request.body = DumpJson(body);
    return client_->Rest()->DoJson(ctx_, request);
  }

  Context ctx_ = Context::Background();
  std::string lease_;
};

TEST(MicroTimeTest, WritesSixFractionalDigitsAndReadsAnyRFC3339) {
  using namespace std::chrono;
  // 42 microseconds must be padded to ".000042"; without the zeros it would read as a larger
  // fraction.
  const MicroTime t = MicroTime(sys_days(2024y / May / 1) + 10h + 5min + 7s + 42us);
  EXPECT_EQ(FormatMicroTime(t), "2024-05-01T10:05:07.000042Z");
  EXPECT_EQ(FormatMicroTime(MicroTime(sys_days(2024y / May / 1))), "2024-05-01T00:00:00.000000Z");
  const MicroTime base = MicroTime(sys_days(2024y / May / 1) + 10h);
  const struct {
    const char* text;
    MicroTime want;
  } cases[] = {
      {"2024-05-01T10:00:00.123456Z", base + 123456us},
      {"2024-05-01T10:00:00Z", base},
      {"2024-05-01T12:00:00.5+02:00", base + 500000us},
      {"2024-05-01T10:00:00.123456789Z", base + 123456us},
  };
  // Digits beyond microseconds are cut: .123456789 gives 123456us. 12:00:00.5 at +02:00 is
  // 10:00:00.5 in UTC, half a second after base.
  for (const auto& c : cases) {
    auto parsed = ParseMicroTime(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
  EXPECT_FALSE(ParseMicroTime("yesterday"));
}

TEST_F(LeaderElectorSimTest, LeaseLockRoundTripsTheRecordAndAStaleWriteIsAConflict) {
  LeaseLock first(*client_, kNamespace, lease_, "first");
  LeaseLock second(*client_, kNamespace, lease_, "second");
  // Cut to microseconds, the precision the lease stores; a finer clock value would not compare
  // equal after the round trip.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  LeaderElectionRecord record{.holder_identity = "first",
                              .lease_duration_seconds = 15,
                              .acquire_time = now - std::chrono::microseconds(1),
                              .renew_time = now,
                              .leader_transitions = 2};
  EXPECT_TRUE(IsNotFound(second.Get(ctx_).error()));
  ASSERT_TRUE(first.Create(ctx_, record));
  EXPECT_TRUE(IsAlreadyExists(second.Create(ctx_, record).error()));

  // This read also gives the second lock its view of the stored lease, on which its later Update
  // is based.
  auto read = second.Get(ctx_);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->first, record);
  EXPECT_EQ(lease()["spec"]["renewTime"], FormatMicroTime(now));

  record.renew_time += std::chrono::seconds(1);
  // The first lock can update straight after its own Create, without a read. The write moves the
  // stored lease on, so the second lock, which has not read since, must get a conflict.
  ASSERT_TRUE(first.Update(ctx_, record));
  auto stale = second.Update(ctx_, record);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsConflict(stale.error())) << stale.error().Message();
}

TEST_F(LeaderElectorSimTest, TheFirstCandidateLeadsAndRenewsWhileASecondWaitsThenTakesOverAfterExpiry) {
  auto first = candidate("first");
  first->Start();
  ASSERT_TRUE(eventually([&] { return first->StartedLeading(); }));
  EXPECT_TRUE(first->Elector().IsLeader());
  Json acquired = lease();
  EXPECT_EQ(acquired["spec"]["holderIdentity"], "first");
  EXPECT_EQ(acquired["spec"]["leaseDurationSeconds"], 1);
  // A lease created fresh starts at 0; the takeover at the end of this test makes it 1.
  EXPECT_EQ(acquired["spec"]["leaseTransitions"], 0);
  // The MicroTime form: microseconds, always six digits, in UTC.
  auto micro_time = [](const std::string& text) {
    constexpr std::string_view kShape = "0000-00-00T00:00:00.000000Z";  // 0: any digit
    if (text.size() != kShape.size()) return false;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
      // A '0' in the shape accepts any digit; other characters must match exactly.
      if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kShape[i]) return false;
    }
    return true;
  };
  EXPECT_TRUE(micro_time(acquired["spec"]["renewTime"].get<std::string>())) << acquired.dump();
  EXPECT_TRUE(micro_time(acquired["spec"]["acquireTime"].get<std::string>())) << acquired.dump();
  const auto first_renew = *ParseMicroTime(acquired["spec"]["renewTime"].get<std::string>());

  auto second = candidate("second");
  second->Start();
  // Renewals span several lease durations: the second candidate keeps seeing a live lease.
  ASSERT_TRUE(eventually([&] {
    auto renewed = ParseMicroTime(lease()["spec"]["renewTime"].get<std::string>());
    // Three seconds is three times the lease duration. Without renewals the second candidate would
    // have been free to take over long before.
    return renewed && *renewed > first_renew + std::chrono::seconds(3);
  }));
  EXPECT_FALSE(second->StartedLeading());
  EXPECT_EQ(second->Elector().GetLeader(), "first");
  // Renewing moves renewTime only; acquireTime stays as long as the holder does.
  EXPECT_EQ(lease()["spec"]["acquireTime"], acquired["spec"]["acquireTime"]);

  // Stop waits for the thread, so the result can be read right after it.
  first->Stop();
  EXPECT_TRUE(first->Returned());
  // Being cancelled counts as a normal end, unlike the lost leadership in the last test.
  EXPECT_TRUE(first->Result()) << first->Result().error().Message();
  EXPECT_EQ(lease()["spec"]["holderIdentity"], "first") << "no release on stop";

  // The first holder's name is still on the lease, so the second candidate has to wait for it to
  // run out.
  ASSERT_TRUE(eventually([&] { return second->StartedLeading(); }));
  Json taken = lease();
  EXPECT_EQ(taken["spec"]["holderIdentity"], "second");
  EXPECT_EQ(taken["spec"]["leaseTransitions"], 1);
  EXPECT_NE(taken["spec"]["acquireTime"], acquired["spec"]["acquireTime"]);
}

TEST_F(LeaderElectorSimTest, ALeaseHeldByItselfOrReleasedIsTakenAtOnceCountingTransitions) {
  const auto long_ago =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - std::chrono::hours(1));
  const struct {
    const char* holder;
    std::int64_t want_transitions;
    // Whether acquireTime stays an hour old or is replaced by the time of the takeover.
    bool keeps_acquire_time;
  } cases[] = {{"me", 3, true}, {"", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    LeaseLock setup(*client_, kNamespace, lease_, "setup");
    // A long lease: only being the holder, or nobody holding it, lets the candidate in.
    LeaderElectionRecord record{
        .holder_identity = c.holder,
        .lease_duration_seconds = 3600,
        .acquire_time = long_ago,
        .renew_time = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
        .leader_transitions = 3};
    ASSERT_TRUE(setup.Create(ctx_, record));

    auto me = candidate("me");
    me->Start();
    ASSERT_TRUE(eventually([&] { return me->StartedLeading(); }));
    // Stopped before the lease is read, so no renewal runs alongside the checks or the delete
    // below.
    me->Stop();
    Json held = lease();
    EXPECT_EQ(held["spec"]["holderIdentity"], "me");
    EXPECT_EQ(held["spec"]["leaseTransitions"], c.want_transitions);
    EXPECT_EQ(held["spec"]["acquireTime"] == FormatMicroTime(long_ago), c.keeps_acquire_time);
    Json gone = {{"apiVersion", "coordination.k8s.io/v1"},
                 {"kind", "Lease"},
                 {"metadata", {{"name", lease_}, {"namespace", kNamespace}}}};
    // Both cases use the same lease name; without the delete, the next Create would fail because
    // the lease exists.
    ASSERT_TRUE(client_->Delete(ctx_, gone));
  }
}

TEST_F(LeaderElectorSimTest, LeadershipIsLostWhenRenewalsFailPastTheRenewDeadline) {
  auto leader = candidate("leader");
  leader->Start();
  ASSERT_TRUE(eventually([&] { return leader->StartedLeading(); }));
  // The faults start only once the candidate leads, since they hit lease updates. With a retry
  // each 100 ms and a deadline of 500 ms only a few updates are tried, so 1000 failures cannot run
  // out first.
  ASSERT_TRUE(
      admin("POST", "/sim/faults", {{"verb", "update"}, {"resource", "leases"}, {"count", 1000}, {"code", 500}}));
  ASSERT_TRUE(eventually([&] { return leader->Returned(); }));
  ASSERT_FALSE(leader->Result());
  EXPECT_EQ(leader->Result().error().Message(), "leader election lost");
  // The context given to the callback must end too; that is how the leader's own work learns that
  // it has to stop.
  EXPECT_TRUE(leader->LeadingEnded());
}

}  // namespace
}  // namespace kube::leaderelection
