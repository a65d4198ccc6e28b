/*
 * Checks a structured logger that writes one JSON object per line in the layout of zap and zapr.
 * The fixture builds loggers whose level, sink and clock it controls, so tests can compare exact
 * lines, change the level of an existing logger and move time forward for the sampler. Records()
 * parses the captured lines back into JSON for tests that look at single keys. Later tests build
 * their own sinks for the threaded case and the global logger.
 */
#include "kube/log/logger.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "kube/log/global.h"

namespace kube::log {

namespace test_types {
// A type of another package, rendered through its own ToLogValue found by ADL.
struct ObjectRef {
  std::string name;
  std::string ns;
};
Json ToLogValue(const ObjectRef& ref) { return Json{{"name", ref.name}, {"namespace", ref.ns}}; }
}  // namespace test_types

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

class LoggerTest : public ::testing::Test {
 protected:
  // The logger reads the fixture's level, clock and line buffer, not snapshots: changing level_ or
  // now_ later affects loggers already made. For the same reason they must not be used after the
  // fixture is gone. The zero offset makes timestamps end in "Z".
  Logger Make(Level level = Level::Info, bool sampling = false) {
    level_.SetLevel(level);
    Options options;
    options.level = level_;
    options.sink = Sink::Func([this](std::string_view line) { lines_.emplace_back(line); });
    options.sampling = sampling;
    options.clock = [this] { return now_; };
    options.utc_offset = 0s;
    return New(std::move(options));
  }

  // Every captured line must be one JSON object ending in a newline.
  std::vector<Json> Records() const {
    // A line that does not parse fails the test and is skipped, so the result can be shorter than
    // lines_.
    std::vector<Json> out;
    for (const auto& line : lines_) {
      EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
      auto parsed = ParseJson(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }

  AtomicLevel level_;
  std::vector<std::string> lines_;
  // Fixed, so timestamps can be compared as text. The 123 ms do not show in "ts", which has whole
  // seconds.
  system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 8h + 25min + 50s + 123ms;
};

TEST_F(LoggerTest, InfoRecordHasZapKeyOrder) {
  // Names are joined with a dot. Attached values come after the message and before those of the
  // call.
  auto log = Make().WithName("controllers").WithName("detachconfig-controller").WithValues("requestID", "r-1");
  log.Info("hello \"world\"", "count", 3, "ok", true);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], R"({"level":"info","ts":"2026-12-15T08:25:50Z","logger":"controllers.detachconfig-controller",)"
                       R"("msg":"hello \"world\"","requestID":"r-1","count":3,"ok":true})"
                       "\n");
}

TEST_F(LoggerTest, UnnamedLoggerHasNoLoggerKey) {
  Make().Info("setting up client for manager");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], R"({"level":"info","ts":"2026-12-15T08:25:50Z","msg":"setting up client for manager"})"
                       "\n");
}

TEST_F(LoggerTest, ErrorRecordPutsErrorAfterFieldsThenStacktrace) {
  auto log = Make().WithName("opapolicy");
  log.Error(Wrap(Error("boom", ErrorKind::NotFound), "getting policy"), "reconcile failed", "name", "p1");
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(
      lines_[0].rfind(R"({"level":"error","ts":"2026-12-15T08:25:50Z","logger":"opapolicy","msg":"reconcile failed",)"
                      R"("name":"p1","error":"getting policy: boom","stacktrace":")",
                      0),
      0u)
      << lines_[0];
  std::string stack = records[0]["stacktrace"];
  // zap's layout: a function line, then its location indented by a tab.
  EXPECT_NE(stack.find("\n\t"), std::string::npos) << stack;
}

TEST_F(LoggerTest, ErrorRecordsWithoutErrorValue) {
  auto log = Make();
  // A null error and an empty optional both leave out the "error" key, but the record keeps its
  // error level and its stack trace.
  log.Error(nullptr, "no error here");
  log.Error(std::optional<kube::Error>{}, "none either");
  log.Error(std::optional<kube::Error>{Error("present")}, "with error");
  auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].contains("error"));
  EXPECT_FALSE(records[1].contains("error"));
  EXPECT_EQ(records[2]["error"], "present");
  for (const auto& r : records) {
    EXPECT_EQ(r["level"], "error");
    EXPECT_TRUE(r.contains("stacktrace"));
  }
}

TEST_F(LoggerTest, InfoAndDebugCarryNoStacktrace) {
  auto log = Make(Level::Debug);
  log.Info("a");
  log.V(1).Info("b");
  for (const auto& r : Records()) EXPECT_FALSE(r.contains("stacktrace")) << r;
}

TEST_F(LoggerTest, VerbosityMapsToZapLevels) {
  auto log = Make(Level::Info);
  // V(n) lowers the level by n: V(1) is debug, V(2) is level -2.
  log.V(1).Info("dropped at info");
  EXPECT_FALSE(log.V(1).Enabled());
  EXPECT_TRUE(log.Enabled());

  level_.SetLevel(Level::Debug);  // adjustable: the existing logger follows
  log.V(1).Info("debug line");
  log.V(2).Info("dropped at debug");
  log.V(-3).Info("negative counts as zero");
  EXPECT_TRUE(log.V(1).Enabled());

  level_.SetLevel(static_cast<Level>(-2));
  // Verbosity adds up, so this is V(2). It passes only because the level was just lowered to -2.
  log.V(1).V(1).Info("level minus two");
  log.V(1).Error(nullptr, "errors ignore verbosity");

  // Adding the two would overflow an int. The sum must not wrap round to a level that is enabled.
  log.V(INT_MAX).V(INT_MAX).Info("dropped, far too verbose");

  level_.SetLevel(Level::Error);
  log.Info("dropped at error");
  EXPECT_FALSE(log.Enabled());

  auto records = Records();
  // The debug line, the negative verbosity, level minus two and the error; the other calls were
  // below the level in force.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["level"], "debug");
  EXPECT_EQ(records[0]["msg"], "debug line");
  EXPECT_EQ(records[1]["level"], "info");
  EXPECT_EQ(records[2]["level"], "Level(-2)");
  EXPECT_EQ(records[3]["level"], "error");
}

TEST_F(LoggerTest, RendersValuesOfManyTypes) {
  std::optional<std::string> absent;
  std::optional<std::string> present = "x";
  // JSON has no number for NaN or infinity, so these come out as strings. The largest uint64 must
  // survive without turning negative or losing digits.
  Make().Info("values", "string", std::string("s"), "view", std::string_view("v"), "int64", std::int64_t{-5}, "uint64",
              std::numeric_limits<std::uint64_t>::max(), "double", 1.5, "nan", std::nan(""), "inf",
              -std::numeric_limits<double>::infinity(), "json", Json{{"b", 1}, {"a", Json::array({1, "two"})}}, "err",
              Error("bad thing"), "labels", std::map<std::string, std::string>{{"k", "v"}}, "names",
              std::vector<std::string>{"a", "b"}, "absent", absent, "present", present, "object",
              test_types::ObjectRef{"n", "ns"}, "badutf8", std::string("\xff"));
  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const Json& r = records[0];
  EXPECT_EQ(r["string"], "s");
  EXPECT_EQ(r["view"], "v");
  EXPECT_EQ(r["int64"], -5);
  EXPECT_EQ(r["uint64"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r["double"], 1.5);
  EXPECT_EQ(r["nan"], "NaN");
  EXPECT_EQ(r["inf"], "-Inf");
  EXPECT_EQ(r["json"], (Json{{"a", Json::array({1, "two"})}, {"b", 1}}));
  EXPECT_EQ(r["err"], "bad thing");
  EXPECT_EQ(r["labels"], (Json{{"k", "v"}}));
  EXPECT_EQ(r["names"], Json::array({"a", "b"}));
  EXPECT_TRUE(r["absent"].is_null());
  EXPECT_EQ(r["present"], "x");
  EXPECT_EQ(r["object"], (Json{{"name", "n"}, {"namespace", "ns"}}));
  EXPECT_EQ(r["badutf8"], "\xef\xbf\xbd");  // replaced, the line stays valid JSON
}

TEST_F(LoggerTest, OddKeyIsReportedAsZaprDoes) {
  auto log = Make().WithName("n");
  // Three arguments make one pair and a leftover. A dpanic record reports the leftover first, then
  // the message is logged with the complete pair only.
  log.Info("message", "k", "v", "dangling");
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["level"], "dpanic");
  EXPECT_EQ(records[0]["logger"], "n");
  EXPECT_EQ(records[0]["msg"], "odd number of arguments passed as key-value pairs for logging");
  EXPECT_EQ(records[0]["ignored key"], "dangling");
  EXPECT_TRUE(records[0].contains("stacktrace"));
  EXPECT_EQ(records[1],
            (Json{{"level", "info"}, {"ts", "2026-12-15T08:25:50Z"}, {"logger", "n"}, {"msg", "message"}, {"k", "v"}}));

  lines_.clear();
  auto with = log.WithValues("a", 1, 42);
  ASSERT_EQ(lines_.size(), 1u);  // reported when the values are attached
  with.Info("later");
  records = Records();
  ASSERT_EQ(records.size(), 2u);
  // The ignored item need not be a string; its value is rendered as it is.
  EXPECT_EQ(records[0]["ignored key"], 42);
  EXPECT_EQ(records[1]["a"], 1);
  // level, ts, logger, msg and a: the leftover 42 must not appear in later records.
  EXPECT_EQ(records[1].size(), 5u);
}

TEST_F(LoggerTest, DerivedLoggersLeaveTheOriginalUntouched) {
  auto base = Make().WithName("a").WithValues("x", 1);
  auto child = base.WithName("b").WithValues("y", 2);
  // Logged after the child was made, so a name or value leaking from the child into its parent
  // would show here.
  base.Info("base");
  child.Info("child");
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["logger"], "a");
  EXPECT_FALSE(records[0].contains("y"));
  EXPECT_EQ(records[1]["logger"], "a.b");
  EXPECT_EQ(records[1]["x"], 1);
  EXPECT_EQ(records[1]["y"], 2);
}

TEST_F(LoggerTest, DefaultLoggerDiscards) {
  // Without a sink nothing is enabled, errors included, yet deriving from such a logger and
  // logging to it must work.
  Logger discard;
  EXPECT_FALSE(discard.Enabled());
  discard.WithName("x").WithValues("k", "v").Info("nothing");
  discard.Error(Error("e"), "nothing");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LoggerTest, SamplingKeepsFirstHundredThenEveryHundredthPerTick) {
  auto log = Make(Level::Debug, /*sampling=*/true);
  auto keptOf = [this](std::string_view msg, std::string_view level) {
    std::vector<int> kept;
    for (const auto& r : Records()) {
      // Records without an "i" count as 0, so messages logged without a number can be counted too.
      if (r["msg"] == msg && r["level"] == level) kept.push_back(r.value("i", 0));
    }
    return kept;
  };

  for (int i = 1; i <= 350; ++i) log.Info("repeated", "i", i);
  log.Info("other message");  // counted on its own
  log.V(1).Info("repeated");  // same text, other level: counted on its own
  std::vector<int> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  // After the first hundred, each hundredth one is kept: numbers 200 and 300. The last 50 of the
  // 350 are dropped.
  want.push_back(200);
  want.push_back(300);
  EXPECT_EQ(keptOf("repeated", "info"), want);
  EXPECT_EQ(keptOf("other message", "info").size(), 1u);
  EXPECT_EQ(keptOf("repeated", "debug").size(), 1u);

  lines_.clear();
  // The clock goes from 50.123 s to 51.122 s, into another wall-clock second, and the tick still
  // holds. It lasts one second from its first record and is not aligned to the clock.
  now_ += 999ms;  // same tick: the count goes on (351 is neither first nor a hundredth)
  log.Info("repeated", "i", 351);
  EXPECT_TRUE(lines_.empty());
  now_ += 1ms;  // a new tick starts the count over
  for (int i = 1; i <= 101; ++i) log.Info("repeated", "i", i);
  // Numbers 1 to 100 are kept and 101 is dropped. Had the old count gone on, only number 400 would
  // have been kept.
  EXPECT_EQ(keptOf("repeated", "info").size(), 100u);
}

TEST_F(LoggerTest, LevelsBelowDebugAreNotSampled) {
  // Sampling is off for a tree built at V(2) or finer, as controller-runtime does.
  auto log = Make(static_cast<Level>(-2), /*sampling=*/true);
  for (int i = 0; i < 150; ++i) log.V(2).Info("fine");
  for (int i = 0; i < 150; ++i) log.Info("coarse");
  // 150 + 150: with sampling on, only 100 of each message would have come through.
  EXPECT_EQ(lines_.size(), 300u);
}

TEST_F(LoggerTest, ConcurrentLoggersNeverInterleaveLines) {
  std::string out;
  Options options;
  options.sampling = false;
  // Writes one character at a time: without the sink's lock, lines would interleave.
  options.sink = Sink::Func([&out](std::string_view line) {
    for (char c : line) out.push_back(c);
  });
  auto log = New(std::move(options));
  {
    // The inner block ends the threads' lifetime: the jthreads join there, so out is complete and
    // no longer written when it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        auto named = log.WithName("worker").WithValues("thread", t);
        // The padding makes the lines long, which gives interleaving more chance to show.
        for (int i = 0; i < 200; ++i) named.Info("working", "i", i, "padding", std::string(100, 'x'));
      });
    }
  }
  std::size_t count = 0;
  std::size_t start = 0;
  // Splits the output at line breaks and parses each piece; mixed lines would fail to parse or
  // change the count. 4 threads x 200 lines make 800.
  for (std::size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    auto parsed = ParseJson(std::string_view(out).substr(start, nl - start));
    ASSERT_TRUE(parsed.has_value()) << out.substr(start, nl - start);
    EXPECT_EQ((*parsed)["msg"], "working");
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST(GlobalLoggerTest, DiscardsUntilSetThenShared) {
  // The global logger is shared by the whole process, so the old one is kept and put back.
  Logger previous = Global();
  SetGlobal(Logger());
  EXPECT_FALSE(Global().Enabled());

  std::vector<std::string> lines;
  SetGlobal(NewProduction(Level::Info, Sink::Func([&lines](std::string_view l) { lines.emplace_back(l); })));
  Global().WithName("framework").Info("from the global logger");
  // Put back before the checks: the sink writes to the local lines, which must not be reached once
  // this test has returned.
  SetGlobal(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("logger":"framework","msg":"from the global logger")"), std::string::npos);
}

TEST(TimeFormatTest, WritesRFC3339WithZapOffsets) {
  // The last second of a leap day. The 999 ms are cut, since rounding up would already give 1
  // March; adding two hours does cross into March.
  auto t = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(FormatRFC3339(t, 0s), "2024-02-29T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(t, 2h), "2024-03-01T01:59:59+02:00");
  // A negative offset with minutes: 23:59:59 less 5:30 is 18:29:59, and the sign covers hours and
  // minutes together.
  EXPECT_EQ(FormatRFC3339(t, -(5h + 30min)), "2024-02-29T18:29:59-05:30");
}

}  // namespace
}  // namespace kube::log
