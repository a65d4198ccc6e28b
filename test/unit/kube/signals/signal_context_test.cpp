#include "kube/signals/signal_context.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace kube::signals {
namespace {

using namespace std::chrono_literals;

// The handlers are process-wide and installed once, so every case runs in a child process
// of its own (a death test re-executing this binary). The children end with std::exit,
// which runs the static destructors: a watcher thread that failed to stop would hang them.
class SignalContextTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit statuses the children use to tell what they saw.
constexpr int kCancelledCleanly = 0;
constexpr int kWrongState = 3;

// Waits for the cancellation; bounded only so that a fault fails instead of hanging.
bool awaitCancel(const Context& ctx) { return !ctx.SleepFor(60s); }

TEST_P(SignalContextTest, FirstSignalCancelsTheContext) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        Context ctx = SetupSignalContext();
        bool live_before = !ctx.Done();
        bool same_again = SetupSignalContext().Done() == ctx.Done();
        std::raise(signal);
        bool canceled = awaitCancel(ctx) && ctx.Err().has_value() && ctx.Err()->Is(ErrorKind::Canceled);
        bool later_call_sees_it = SetupSignalContext().Done();
        std::exit(live_before && same_again && canceled && later_call_sees_it ? kCancelledCleanly : kWrongState);
      },
      ::testing::ExitedWithCode(kCancelledCleanly), "");
}

TEST_P(SignalContextTest, SecondSignalEndsTheProcessWithStatusOne) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        Context ctx = SetupSignalContext();
        std::raise(signal);
        if (!awaitCancel(ctx)) std::exit(kWrongState);
        std::raise(signal == SIGINT ? SIGTERM : SIGINT);
        std::this_thread::sleep_for(60s);
        std::exit(kWrongState);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST_P(SignalContextTest, SignalFromAnotherThreadCancelsToo) {
  const int signal = GetParam();
  EXPECT_EXIT(
      {
        Context ctx = SetupSignalContext();
        {
          std::jthread sender([signal] { std::raise(signal); });
        }
        std::exit(awaitCancel(ctx) ? kCancelledCleanly : kWrongState);
      },
      ::testing::ExitedWithCode(kCancelledCleanly), "");
}

INSTANTIATE_TEST_SUITE_P(TerminationSignals, SignalContextTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

}  // namespace
}  // namespace kube::signals
