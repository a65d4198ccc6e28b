/*
 * Checks the metrics code by reading its text output back as numbers. Record calls feed a
 * process-wide registry; scrape() parses what Collect() returns in process, while the server tests
 * fetch the same text format over HTTP. Both ways go through parseExposition, which hands each
 * sample line to parseSample. Values are looked up by the full series key, so a different label
 * order or quoting shows up as a missing series. Because the registry is shared, tests that
 * compare values take their labels from unique(). Running keeps Start on a second thread so that a
 * test can act as the client.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "kube/controller/workqueue/rate_limiting_queue.h"
#include "kube/metrics/controller_metrics.h"
#include "kube/metrics/registry.h"
#include "kube/metrics/rest_client_metrics.h"
#include "kube/metrics/server.h"

namespace kube::metrics {
namespace {

using namespace std::chrono_literals;

// The series key ("name{labels}") of one sample line, or nothing when the line is not a
// well-formed sample. Label values are quoted and may hold escaped quotes.
std::optional<std::pair<std::string, double>> parseSample(const std::string& line) {
  std::size_t i = 0;
  auto name_char = [](char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
  };
  while (i < line.size() && name_char(line[i], i == 0)) ++i;
  if (i == 0) return std::nullopt;
  if (i < line.size() && line[i] == '{') {
    bool quoted = false;
    // Tracks whether the scan is inside quotes, because a '}' within a label value does not close
    // the label set. An escape skips the character after it, so \" does not end the value. If the
    // line ends in a backslash, i steps past size() and the >= test further down rejects the line.
    for (++i; i < line.size() && (quoted || line[i] != '}'); ++i) {
      if (quoted && line[i] == '\\')
        ++i;
      else if (line[i] == '"')
        quoted = !quoted;
    }
    if (i == line.size()) return std::nullopt;
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') return std::nullopt;
  std::string value = line.substr(i + 1);
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  // The empty check is needed because strtod on "" consumes nothing and so also stops at the end
  // of the string. Text after the number, such as a timestamp, is rejected: for "x 1 99" strtod
  // stops before the second space.
  if (value.empty() || end != value.c_str() + value.size()) return std::nullopt;
  // The line a_total{code="200"} 2 gives the key a_total{code="200"} and the value 2.
  return std::make_pair(line.substr(0, i), v);
}

// Parses the text exposition format into "name{labels}" → value, failing on any line
// that is neither a comment nor a sample.
std::map<std::string, double> parseExposition(const std::string& text) {
  std::map<std::string, double> series;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    auto sample = parseSample(line);
    EXPECT_TRUE(sample) << line;
    // A bad line fails the test but parsing goes on, so one run reports all of them. If a key
    // occurs twice, the later value wins.
    if (sample) series[sample->first] = sample->second;
  }
  return series;
}

// The map is a snapshot: records made after the call need another scrape() to be seen.
std::map<std::string, double> scrape() { return parseExposition(Collect()); }

// The registry lives as long as the process, so each test run takes fresh label values.
std::string unique(const std::string& prefix) {
  // One counter serves all prefixes, so a number is not reused within the process even when tests
  // are repeated.
  static std::atomic<int> next{0};
  return prefix + "-" + std::to_string(next++);
}

TEST(ControllerMetricsTest, SeriesExistAtZeroAndCount) {
  const std::string name = unique("ctrl");
  ControllerMetrics m(name);
  auto before = scrape();
  for (const char* result : {"success", "error", "requeue", "requeue_after"}) {
    std::string key =
        std::string("controller_runtime_reconcile_total{controller=\"" + name + "\",result=\"") + result + "\"}";
    // Checked before the lookup because operator[] on a map inserts 0 for an absent key, which
    // would make a missing series look like one at zero.
    ASSERT_TRUE(before.contains(key)) << key;
    EXPECT_EQ(before[key], 0);
  }
  for (const char* name :
       {"controller_runtime_reconcile_errors_total", "controller_runtime_terminal_reconcile_errors_total",
        "controller_runtime_reconcile_panics_total", "controller_runtime_active_workers",
        "controller_runtime_max_concurrent_reconciles"}) {
    EXPECT_EQ(before[std::string(name) + "{controller=\"" + name + "\"}"], 0) << name;
  }

  m.RecordReconcile(ReconcileResult::Error);
  m.RecordReconcile(ReconcileResult::RequeueAfter);
  // RecordReconcile and RecordError feed separate series: two Error results and one RecordError
  // must end as 2 in reconcile_total and 1 in reconcile_errors_total.
  m.RecordError();
  m.RecordPanic();
  m.SetMaxConcurrentReconciles(2);
  m.AddActiveWorkers(1);
  m.ObserveReconcileTime(30ms);
  ControllerMetrics again(name);  // a second handle shares the series
  again.RecordReconcile(ReconcileResult::Error);

  auto after = scrape();
  EXPECT_EQ(after["controller_runtime_reconcile_total{controller=\"" + name + "\",result=\"error\"}"], 2);
  EXPECT_EQ(after["controller_runtime_reconcile_total{controller=\"" + name + "\",result=\"requeue_after\"}"], 1);
  EXPECT_EQ(after["controller_runtime_reconcile_errors_total{controller=\"" + name + "\"}"], 1);
  EXPECT_EQ(after["controller_runtime_reconcile_panics_total{controller=\"" + name + "\"}"], 1);
  EXPECT_EQ(after["controller_runtime_max_concurrent_reconciles{controller=\"" + name + "\"}"], 2);
  EXPECT_EQ(after["controller_runtime_active_workers{controller=\"" + name + "\"}"], 1);
  const std::string bucket = "controller_runtime_reconcile_time_seconds_bucket{controller=\"" + name + "\",le=";
  // Buckets are cumulative upper bounds in seconds. The 30ms observation is 0.03, above 0.025 and
  // below 0.05, so the first bucket stays at 0 and each larger one, +Inf included, counts it.
  EXPECT_EQ(after[bucket + "\"0.025\"}"], 0);
  EXPECT_EQ(after[bucket + "\"0.05\"}"], 1);
  EXPECT_EQ(after[bucket + "\"60\"}"], 1);
  EXPECT_EQ(after[bucket + "\"+Inf\"}"], 1);
  EXPECT_EQ(after["controller_runtime_reconcile_time_seconds_count{controller=\"" + name + "\"}"], 1);
}

TEST(WorkqueueMetricsTest, QueueFeedsLabelledSeries) {
  // The queue options keep a pointer to this clock, so it is declared before the queue and
  // outlives it.
  FakeTimeSource time;
  QueueOptions options;
  options.time = &time;
  const std::string name = unique("queue");
  options.metrics = NewWorkqueueMetrics(name);
  RequestQueue q(DefaultControllerRateLimiter<Request>(time), std::move(options));
  const std::string labels = "{controller=\"" + name + "\",name=\"" + name + "\"}";

  q.Add({"ns", "a"});
  q.Add({"ns", "b"});
  auto series = scrape();
  EXPECT_EQ(series["workqueue_depth" + labels], 2);
  EXPECT_EQ(series["workqueue_adds_total" + labels], 2);

  // Both items were added at time 0, so taking one now records a wait of exactly 2 seconds. The 5
  // seconds that follow pass while that item is being processed and must appear as unfinished
  // work, not as queue time.
  time.Advance(2s);
  auto item = q.Get(Context::Background());
  ASSERT_TRUE(item);
  time.Advance(5s);
  series = scrape();
  EXPECT_EQ(series["workqueue_depth" + labels], 1);
  EXPECT_EQ(series["workqueue_queue_duration_seconds_count" + labels], 1);
  EXPECT_EQ(series["workqueue_queue_duration_seconds_sum" + labels], 2);
  EXPECT_EQ(series["workqueue_unfinished_work_seconds" + labels], 5);
  EXPECT_EQ(series["workqueue_longest_running_processor_seconds" + labels], 5);

  // The retry is requested while the item is still being processed; Done then ends the work, which
  // records one duration and brings the unfinished seconds back to 0.
  q.AddRateLimited(*item);
  q.Done(*item);
  series = scrape();
  EXPECT_EQ(series["workqueue_retries_total" + labels], 1);
  EXPECT_EQ(series["workqueue_work_duration_seconds_count" + labels], 1);
  EXPECT_EQ(series["workqueue_unfinished_work_seconds" + labels], 0);
}

TEST(RestClientMetricsTest, CountsByCodeMethodAndHost) {
  const std::string host = unique("api") + ":6443";
  RecordRestClientRequest(200, "GET", host);
  RecordRestClientRequest(200, "GET", host);
  RecordRestClientRequest(409, "PUT", host);
  // A request without a status code is counted under the code "<error>", apart from the two GETs
  // that got 200 from the same host.
  RecordRestClientRequest(std::nullopt, "GET", host);
  auto series = scrape();
  EXPECT_EQ(series["rest_client_requests_total{code=\"200\",host=\"" + host + "\",method=\"GET\"}"], 2);
  EXPECT_EQ(series["rest_client_requests_total{code=\"409\",host=\"" + host + "\",method=\"PUT\"}"], 1);
  EXPECT_EQ(series["rest_client_requests_total{code=\"<error>\",host=\"" + host + "\",method=\"GET\"}"], 1);
}

// Runs a server's Start on its own thread until the test ends it.
struct Running {
  explicit Running(Server& server) {
    auto [c, cancel_fn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancel_fn;
    // Started last, since the lambda reads ctx through this. The captured pointer also means a
    // Running object must stay where it was built.
    thread = std::jthread([this, &server] { result = server.Start(ctx); });
  }
  Status Stop() {
    cancel();
    // Start's return value is written by the other thread, so result may be read only after the
    // join.
    thread.join();
    return result;
  }
  Context ctx = Context::Background();
  CancelFunc cancel;
  Status result;
  // Declared last so that it is destroyed, and thereby joined, before the members its lambda uses.
  std::jthread thread;
};

TEST(MetricsServerTest, ServesParseableTextOverHttpUntilCancelled) {
  const std::string name = unique("served");
  ControllerMetrics m(name);
  m.RecordReconcile(ReconcileResult::Success);
  // Port 0 lets the system pick a free port, which Port() reports once Listen has succeeded.
  Server server("127.0.0.1:0");
  ASSERT_TRUE(server.Listen());
  ASSERT_GT(server.Port(), 0);
  EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(server.Port()));
  Running running(server);

  httplib::Client client("127.0.0.1", server.Port());
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {  // over one kept-alive connection
    auto res = client.Get("/metrics");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), kTextContentType);
    auto series = parseExposition(res->body);
    EXPECT_EQ(series["controller_runtime_reconcile_total{controller=\"" + name + "\",result=\"success\"}"], 1);
  }
  auto missing = client.Get("/other");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Stopped while the client still holds its kept-alive connection, so an idle connection must not
  // keep Start from returning.
  EXPECT_TRUE(running.Stop());
  client.stop();
  httplib::Client after("127.0.0.1", server.Port());
  after.set_connection_timeout(1s);
  EXPECT_FALSE(after.Get("/metrics"));  // no longer listening
}

TEST(MetricsServerTest, ZeroDisablesAndStartOnlyWaits) {
  Server server("0");
  EXPECT_FALSE(server.Enabled());
  EXPECT_TRUE(server.Listen());
  EXPECT_EQ(server.Port(), 0);
  Running running(server);
  EXPECT_TRUE(running.Stop());
}

TEST(MetricsServerTest, BadOrBusyAddressesFail) {
  // In turn: no colon, a port that is not a number, an extra colon, a port above 65535 and a
  // negative port.
  for (const char* address : {"8080", "localhost:http", "a:b:1", "host:70000", ":-1"}) {
    Server server(address);
    auto result = server.Listen();
    ASSERT_FALSE(result) << address;
    EXPECT_TRUE(result.error().Is(ErrorKind::Invalid)) << address;
  }
  std::string taken;
  {
    Server first("127.0.0.1:0");
    ASSERT_TRUE(first.Listen());
    taken = "127.0.0.1:" + std::to_string(first.Port());
    Server second(taken);
    EXPECT_FALSE(second.Listen());
    EXPECT_FALSE(second.Start(Context::Background()));  // fails rather than blocking
  }
  Server reuse(taken);  // a server that listened but never served released its port
  EXPECT_TRUE(reuse.Listen());
}

TEST(MetricsServerTest, AllInterfacesAndAnAlreadyDoneContext) {
  Server server(":0");
  ASSERT_TRUE(server.Listen());
  // Only the port part is compared, which leaves the spelling of the wildcard host open.
  EXPECT_TRUE(server.Address().ends_with(":" + std::to_string(server.Port()))) << server.Address();
  {
    Running running(server);
    httplib::Client client("127.0.0.1", server.Port());
    auto res = client.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(running.Stop());
  }
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  Server quick("127.0.0.1:0");
  EXPECT_TRUE(quick.Start(done));  // returns instead of serving forever
}

}  // namespace
}  // namespace kube::metrics
