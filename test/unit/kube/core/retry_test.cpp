/*
 * Checks the wait sequences of Backoff and ExponentialBackoffManager, and the retry loops that use
 * a Backoff. The random source is passed in as a function, so fixed ones make the durations exact.
 * The manager also takes a fake clock that the test moves by hand, while the retry loops run on
 * real time. Their callbacks count calls to show how many attempts were made.
 */
#include "kube/core/retry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kube/core/backoff_manager.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Fixed random source: half adds half of the largest possible jitter, and zero below adds none.
double half() { return 0.5; }
double zero() { return 0.0; }

TEST(BackoffTest, StepSequences) {
  struct Case {
    const char* name;
    Backoff backoff;
    std::vector<Clock::duration> want;
  };
  // The fields are duration, factor, jitter, steps and cap. With 3 steps, 10 ms doubles three
  // times to 80 ms and then stays there. With a 3 s cap, the step from 2 s to 4 s is cut to 3 s.
  const std::vector<Case> cases = {
      {"constant", DefaultRetry, {10ms, 10ms, 10ms, 10ms, 10ms, 10ms}},
      {"grows while steps last", Backoff{10ms, 2.0, 0, 3, {}}, {10ms, 20ms, 40ms, 80ms, 80ms}},
      {"stops at cap", Backoff{1s, 2.0, 0, 10, 3s}, {1s, 2s, 3s, 3s}},
      {"no factor", Backoff{5ms, 0, 0, 2, {}}, {5ms, 5ms, 5ms}},
  };
  for (const auto& c : cases) {
    // Step changes the Backoff it is called on, so each row works on a copy of the const table
    // entry.
    Backoff b = c.backoff;
    b.jitter = 0;
    std::vector<Clock::duration> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) got.push_back(b.Step(zero));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(BackoffTest, JitterAddsUpToFactorOfDuration) {
  Backoff b = DefaultRetry;
  EXPECT_EQ(b.Step(half), 10500us);          // 10 ms + 0.5 · 0.1 · 10 ms
  EXPECT_EQ(Jitter(100ms, 0, half), 150ms);  // no factor means up to 100 %
}

TEST(BackoffTest, LongGrowthDoesNotOverflow) {
  // No cap is set. At nanosecond resolution 1 s · 10^10 no longer fits a signed 64-bit count, so
  // growth has to stop before the wait turns negative.
  Backoff b{1s, 10.0, 0, 1000, {}};
  Clock::duration last{};
  for (int i = 0; i < 1000; ++i) last = b.Step(zero);
  EXPECT_GT(last, Clock::duration::zero());
}

Error conflict() { return Error("the object has been modified", ErrorKind::Conflict); }

TEST(RetryOnConflictTest, RetriesConflictsUntilSuccessOrAttemptsRunOut) {
  struct Case {
    const char* name;
    int conflicts_before_success;  // -1: conflicts forever
    int want_calls;
    bool want_ok;
  };
  // Five attempts are the limit under DefaultRetry: four conflicts can still end in success, while
  // endless ones return the last conflict.
  for (const auto& c : std::vector<Case>{{"first try", 0, 1, true},
                                         {"third try", 2, 3, true},
                                         {"fifth try", 4, 5, true},
                                         {"always conflicting", -1, 5, false}}) {
    int calls = 0;
    Status got = RetryOnConflict(Context::Background(), DefaultRetry, [&]() -> Status {
      ++calls;
      if (c.conflicts_before_success < 0 || calls <= c.conflicts_before_success) {
        // The conflict is wrapped, so the retry must recognise its kind beneath the added context.
        return Fail(Wrap(conflict(), "update status"));
      }
      return {};
    });
    EXPECT_EQ(calls, c.want_calls) << c.name;
    EXPECT_EQ(got.has_value(), c.want_ok) << c.name;
    if (!got) {
      EXPECT_TRUE(IsConflict(got.error())) << c.name;
      EXPECT_EQ(got.error().Message(), "update status: the object has been modified");
    }
  }
}

TEST(RetryOnConflictTest, OtherErrorsEndAtOnce) {
  int calls = 0;
  Status got = RetryOnConflict(Context::Background(), DefaultRetry, [&]() -> Status {
    ++calls;
    return Fail("not there", ErrorKind::NotFound);
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error()));
}

TEST(RetryOnConflictTest, CancellationEndsTheWaitWithTheLastError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  // Declared after cancel, the thread is destroyed and joined first, so the references it captured
  // stay valid while it runs.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // The wait after the first attempt would last an hour, so the test finishes quickly only if
  // cancelling interrupts it. The caller then gets the conflict, not a cancellation error.
  Status got = RetryOnConflict(ctx, Backoff{1h, 1.0, 0, 5, {}}, [&]() -> Status {
    ++calls;
    return Fail(conflict());
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsConflict(got.error()));
}

TEST(RetryOnConflictTest, DoneContextMakesNoAttempt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  Status got = RetryOnConflict(ctx, DefaultRetry, [&]() -> Status {
    ++calls;
    return {};
  });
  EXPECT_EQ(calls, 0);
  ASSERT_FALSE(got);
  // No attempt was made, so there is no earlier error to return and the cancellation itself is
  // reported.
  EXPECT_TRUE(IsCanceled(got.error()));
}

TEST(OnErrorTest, PredicateChoosesWhatIsRetried) {
  int calls = 0;
  auto retriable = [](const Error& e) { return e.Is(ErrorKind::TooManyRequests); };
  // Three steps mean three calls in all, not one call plus three retries.
  Status got = OnError(Context::Background(), Backoff{1ms, 1.0, 0, 3, {}}, retriable, [&]() -> Status {
    ++calls;
    return Fail("slow down", ErrorKind::TooManyRequests);
  });
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(got);
}

TEST(ExponentialBackoffManagerTest, DoublesToCapAndResetsAfterQuietPeriod) {
  FakeTimeSource time;
  ExponentialBackoffManager manager({}, time, zero);
  std::vector<Clock::duration> got;
  for (int i = 0; i < 8; ++i) got.push_back(manager.Next());
  // The default settings start at 800 ms and double; after 25.6 s the next value would be 51.2 s
  // and is held at 30 s.
  std::vector<Clock::duration> want = {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s};
  EXPECT_EQ(got, want);

  time.Advance(1min);  // not quiet long enough
  EXPECT_EQ(manager.Next(), 30s);
  // A gap just over two minutes starts the sequence again from its first wait.
  time.Advance(2min + 1ms);
  EXPECT_EQ(manager.Next(), 800ms);
}

TEST(ExponentialBackoffManagerTest, JitterStretchesEachWait) {
  FakeTimeSource time;
  ExponentialBackoffManager manager({}, time, half);
  EXPECT_EQ(manager.Next(), 1200ms);
  // The base doubles without its jitter: 1600 ms + 0.5 · 1600 ms = 2400 ms. Had the stretched 1200
  // ms been doubled, this would be 3600 ms.
  EXPECT_EQ(manager.Next(), 2400ms);
}

}  // namespace
}  // namespace kube
