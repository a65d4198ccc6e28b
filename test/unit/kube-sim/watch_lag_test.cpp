// Watch lag over real HTTP: events of matching watches arrive late but in order, other
// watches are untouched, ending the lag sends what is held back, and a watch that ends with
// events still held back loses nothing to a client that resumes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "api_server.h"

namespace kube::sim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(20);  // generous: the machine may be loaded

struct Received {
  Json event;
  // Read right after the line is parsed and before the lock is taken, so a test thread holding the
  // mutex can't make an event look later than it was.
  Clock::time_point at;
};

// A watch over HTTP that records every event with the moment it arrived.
class RecordedWatch {
 public:
  RecordedWatch(const std::string& host, int port, const std::string& path, const std::string& user_agent)
      : thread_([this, host, port, path, user_agent] {
          httplib::Client cli(host, port);
          // Longer than kPatience, so a watch that stays silent because its events are held back
          // is not cut off by the client while a test still waits on it.
          cli.set_read_timeout(120, 0);
          cli.set_default_headers({{"User-Agent", user_agent}});
          std::string partial;
          // Get blocks this thread for as long as the server keeps the watch open. The callback
          // gets whatever bytes have arrived, which need not line up with events.
          cli.Get(path, [&](const char* data, size_t n) {
            partial.append(data, n);
            // Events are newline-delimited. A chunk with one and a half lines yields one event
            // here, and the half stays in `partial` until its newline comes; a chunk with three
            // lines yields three.
            for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
              Received r{Json::parse(partial.substr(0, nl)), Clock::now()};
              partial.erase(0, nl + 1);
              std::lock_guard lock(mu_);
              events_.push_back(std::move(r));
              cv_.notify_all();
            }
            // Returning false would make httplib cancel the request and end the watch.
            return true;
          });
        }) {}

  // The events once `done` holds for them, or as they are when patience runs out.
  std::vector<Received> WaitFor(const std::function<bool(const std::vector<Received>&)>& done) {
    // `done` runs with mu_ held, so it must not call Events() or WaitFor() on the same watch.
    // Running out of time is not reported: callers have to check the returned copy themselves.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return done(events_); });
    return events_;
  }
  std::vector<Received> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> events_;
  // Being last also means the mutex, condition variable and vector exist before the thread starts.
  // The thread takes no stop token, so destroying a watch blocks until its Get returns.
  std::jthread thread_;  // last: joined before the members it uses go
};

// The name is captured by value because the returned predicate outlives the argument, which is
// often a temporary.
std::function<bool(const std::vector<Received>&)> hasAdded(const std::string& name) {
  return [name](const std::vector<Received>& events) {
    return std::any_of(events.begin(), events.end(), [&](const Received& r) {
      return r.event["type"] == "ADDED" && r.event["object"]["metadata"]["name"] == name;
    });
  };
}

class WatchLagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions options;
    options.insecureHttp = true;
    // Short enough for a test of about two seconds to see bookmarks on a watch that asks for them.
    options.bookmarkInterval = std::chrono::seconds(1);
    auto server = ApiServer::Create(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
    auto address = server_->Address();
    // Splits at the last colon: "host:1234" gives "host" and 1234.
    host_ = address.substr(0, address.rfind(':'));
    port_ = std::stoi(address.substr(address.rfind(':') + 1));
  }

  void TearDown() override {
    server_->Stop();  // ends the watches, so their threads can be joined
    watches_.clear();
  }

  httplib::Client client() const {
    httplib::Client cli(host_, port_);
    cli.set_default_headers({{"User-Agent", "the-test/1.0"}});
    return cli;
  }

  // Returns as soon as the thread is started, before the server knows the watch; call
  // waitForOpenWatches before relying on it. The pointer survives later calls, since the vector
  // owns each watch through a unique_ptr, and is good until TearDown.
  RecordedWatch* watch(const std::string& path, const std::string& user_agent) {
    return watches_.emplace_back(std::make_unique<RecordedWatch>(host_, port_, path, user_agent)).get();
  }

  Json state() const { return Json::parse(client().Get("/sim/state")->body); }

  // Passes with n or more open watches. A failed ASSERT here, as in post, leaves only the helper:
  // the test body carries on.
  void waitForOpenWatches(int n) const {
    for (auto end = Clock::now() + kPatience; Clock::now() < end && state()["openWatches"].get<int>() < n;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(state()["openWatches"].get<int>(), n);
  }

  void post(const std::string& path, const std::string& body, int want) const {
    auto r = client().Post(path, body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, want) << path << " " << body << ": " << r->body;
  }

  std::unique_ptr<ApiServer> server_;
  std::string host_;
  int port_ = 0;
  std::vector<std::unique_ptr<RecordedWatch>> watches_;
};

TEST_F(WatchLagTest, AnOpenWatchOfTheLaggedResourceGetsItsEventOnlyAfterTheLag) {
  auto lagged = watch("/api/v1/namespaces/default/configmaps?watch=true", "slow-client/1.0");
  waitForOpenWatches(1);
  // Set once the watch is open, so the test covers a rule reaching a watch that was already
  // running.
  post("/sim/watch-lag", R"({"resource":"configmaps","milliseconds":1000})", 200);

  // Taken before the request goes out, so the measured time includes the create itself and can't
  // come out shorter than the lag.
  const auto sent = Clock::now();
  post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", 201);
  auto events = lagged->WaitFor(hasAdded("a"));
  // Also catches a timeout, which would leave the list empty. No bookmarks are counted because
  // this watch doesn't ask for them.
  ASSERT_EQ(events.size(), 1u);
  // A lower bound the server imposes: a loaded machine can only make it later.
  EXPECT_GE(events[0].at - sent, std::chrono::milliseconds(1000));
  EXPECT_EQ(state()["faultsInjected"].value("watch-lag", 0), 1);
}

TEST_F(WatchLagTest, LagSparesOtherResourcesAndClientsAndEndingItSendsWhatIsHeldBack) {
  // One watch matches the rule in both resource and client; each of the other two differs from it
  // in exactly one of them.
  auto lagged = watch("/api/v1/namespaces/default/configmaps?watch=true", "slow-client/1.0");
  auto otherResource = watch("/api/v1/namespaces/default/secrets?watch=true", "slow-client/1.0");
  auto otherClient = watch("/api/v1/namespaces/default/configmaps?watch=true", "quick-client/1.0");
  waitForOpenWatches(3);
  // Far longer than the test waits for anything: an event held back never shows up by itself.
  post("/sim/watch-lag", R"({"resource":"configmaps","userAgent":"slow-","milliseconds":600000})", 200);

  post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", 201);
  post("/api/v1/namespaces/default/secrets", R"({"metadata":{"name":"s"}})", 201);
  EXPECT_TRUE(hasAdded("s")(otherResource->WaitFor(hasAdded("s"))));
  EXPECT_TRUE(hasAdded("a")(otherClient->WaitFor(hasAdded("a"))));
  // Checked after both other watches have their events, so a copy wrongly sent to this one has had
  // time to arrive.
  EXPECT_TRUE(lagged->Events().empty());

  ASSERT_EQ(client().Delete("/sim/watch-lag")->status, 200);
  EXPECT_TRUE(hasAdded("a")(lagged->WaitFor(hasAdded("a"))));
  post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"b"}})", 201);
  auto events = lagged->WaitFor(hasAdded("b"));
  // Exactly two: "a" was released once, not repeated, and "b" followed it with no rule left to
  // delay it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].event["object"]["metadata"]["name"], "b");
  // Only "a" on the matching watch counts as a fault; "b" and the other watches' events add
  // nothing.
  EXPECT_EQ(state()["faultsInjected"].value("watch-lag", 0), 1);
}

TEST_F(WatchLagTest, RandomDelaysKeepEveryWatchsOrderBookmarksIncluded) {
  auto lagged = watch("/api/v1/namespaces/default/configmaps?watch=true&allowWatchBookmarks=true", "slow-client/1.0");
  waitForOpenWatches(1);
  // Half the events held back by up to 400 ms, the rest not at all: without the order kept,
  // events and bookmarks would overtake the ones held back.
  post("/sim/watch-lag",
       R"({"resource":"configmaps","milliseconds":50,"maxMilliseconds":400,"probability":0.5,"seed":3})", 200);
  // 30 creates spaced by 70 ms take at least 2.1 s, which spans two bookmark intervals. A delay of
  // 400 ms outlasts five further creates, so there is plenty of chance to overtake.
  constexpr int kCreates = 30;
  for (int i = 0; i < kCreates; ++i) {
    // Doubled braces are fmt's escape for literal ones: for i = 7 the body is
    // {"metadata":{"name":"cm-7"}}.
    post("/api/v1/namespaces/default/configmaps", fmt::format(R"({{"metadata":{{"name":"cm-{}"}}}})", i), 201);
    std::this_thread::sleep_for(std::chrono::milliseconds(70));  // spread over bookmark intervals
  }
  auto events = lagged->WaitFor([](const std::vector<Received>& events) {
    return hasAdded(fmt::format("cm-{}", kCreates - 1))(events) &&
           std::any_of(events.begin(), events.end(), [](const Received& r) { return r.event["type"] == "BOOKMARK"; });
  });
  std::vector<std::string> names;
  std::uint64_t lastRV = 0;
  for (const auto& r : events) {
    std::uint64_t rv = std::stoull(r.event["object"]["metadata"]["resourceVersion"].get<std::string>());
    // Equal versions are allowed, since a bookmark may carry the version of the event before it;
    // only going backwards is an error.
    EXPECT_GE(rv, lastRV) << r.event.dump();
    lastRV = rv;
    if (r.event["type"] == "ADDED") names.push_back(r.event["object"]["metadata"]["name"]);
  }
  // The count rules out lost and repeated events, and the loop below then checks each name against
  // its position.
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kCreates));
  for (int i = 0; i < kCreates; ++i) EXPECT_EQ(names[i], fmt::format("cm-{}", i));
  // Above zero shows that delays really occurred, without which the order check would prove
  // little.
  const int lagged_events = state()["faultsInjected"].value("watch-lag", 0);
  EXPECT_GT(lagged_events, 0);
  EXPECT_LT(lagged_events, static_cast<int>(events.size()));
}

TEST_F(WatchLagTest, AWatchEndedWithEventsHeldBackLosesNothingToAClientThatResumes) {
  auto created =
      client().Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"seen"}})", "application/json");
  // Watching from this version starts after "seen", so that object never shows up as an event
  // below.
  const std::string seenRV = Json::parse(created->body)["metadata"]["resourceVersion"];
  auto lagged = watch("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" + seenRV, "slow-client/1.0");
  waitForOpenWatches(1);
  post("/sim/watch-lag", R"({"resource":"configmaps","milliseconds":600000})", 200);
  post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"held"}})", 201);
  // The watch ends with the event still held back, and a new one from the last version the
  // client saw replays it from the history.
  post("/sim/close-watches", "", 200);
  // Read once, without polling: the watches must already be gone when the close request is
  // answered.
  EXPECT_EQ(state()["openWatches"], 0);
  EXPECT_TRUE(lagged->Events().empty());
  // The resumed watch has the same client and resource, so the rule would hold its event back for
  // ten minutes, far beyond kPatience.
  ASSERT_EQ(client().Delete("/sim/watch-lag")->status, 200);
  auto resumed = watch("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" + seenRV, "slow-client/1.0");
  auto events = resumed->WaitFor(hasAdded("held"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event["object"]["metadata"]["name"], "held");
}

TEST_F(WatchLagTest, RulesAreReplacedPerResourceAndClientAndBadBodiesAreRefused) {
  // Rules are keyed by resource and client together, so these two coexist, while the third post
  // replaces the first.
  post("/sim/watch-lag", R"({"resource":"configmaps","userAgent":"a/","milliseconds":100})", 200);
  post("/sim/watch-lag", R"({"resource":"configmaps","userAgent":"b/","milliseconds":100})", 200);
  post("/sim/watch-lag", R"({"resource":"configmaps","userAgent":"a/","milliseconds":5,"maxMilliseconds":9,"seed":1})",
       200);
  Json rules = Json::parse(client().Get("/sim/watch-lag")->body);
  ASSERT_EQ(rules.size(), 2u);
  // The replaced rule moves to the end of the list, which leaves "b/" in front.
  EXPECT_EQ(rules[0]["userAgent"], "b/");
  // The probability was not given in the request and comes back as its default of 1.0.
  EXPECT_EQ(rules[1], (Json{{"resource", "configmaps"},
                            {"userAgent", "a/"},
                            {"milliseconds", 5},
                            {"maxMilliseconds", 9},
                            {"probability", 1.0},
                            {"seed", 1}}));
  // Zero milliseconds removes the rule for that resource and client, leaving only "a/".
  post("/sim/watch-lag", R"({"resource":"configmaps","userAgent":"b/","milliseconds":0})", 200);
  EXPECT_EQ(Json::parse(client().Get("/sim/watch-lag")->body).size(), 1u);

  // In turn: broken JSON, no duration, then values that are negative, of the wrong type, out of
  // range or fractional, and last an unknown key. 600001 is just past the 600000 accepted in other
  // tests.
  for (const char* bad :
       {"{", R"({})", R"({"milliseconds":-1})", R"({"milliseconds":"slow"})", R"({"milliseconds":600001})",
        R"({"milliseconds":10,"maxMilliseconds":1.5})", R"({"milliseconds":10,"probability":0})",
        R"({"milliseconds":10,"probability":2})", R"({"milliseconds":10,"resource":7})",
        R"({"milliseconds":10,"seed":"x"})", R"({"milliseconds":10,"verb":"get"})"}) {
    auto r = client().Post("/sim/watch-lag", bad, "application/json");
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(Json::parse(r->body)["reason"], "BadRequest") << bad;
  }
  // The refused bodies neither added a rule nor disturbed the remaining one.
  EXPECT_EQ(Json::parse(client().Get("/sim/watch-lag")->body).size(), 1u);
  // Clearing all faults drops the lag rules too, and the list then reads as an empty array rather
  // than null.
  ASSERT_EQ(client().Delete("/sim/faults")->status, 200);
  EXPECT_EQ(Json::parse(client().Get("/sim/watch-lag")->body), Json::array());
}

}  // namespace
}  // namespace kube::sim
