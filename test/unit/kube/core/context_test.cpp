/*
 * Checks how a Context is cancelled, times out and carries values, and how WaitWithContext ties
 * one to a wait on a condition variable. Contexts form a chain: being done passes from parent to
 * child, while values are looked up from child to parent. Where a second thread acts, it first
 * sleeps 20 ms so that the wait is likely under way. One-hour waits checked against a ten-second
 * bound tell an early wake-up from a full sleep without relying on exact timing.
 */
#include "kube/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "kube/core/context_wait.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  // True means the whole time was slept; false, as in later tests, means the context ended first.
  EXPECT_TRUE(ctx.SleepFor(1ms));
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto valued = WithValue(child, "requestId", std::string("abc"));
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(parent.Done());
  ASSERT_TRUE(parent.Err().has_value());
  EXPECT_TRUE(parent.Err()->Is(ErrorKind::Canceled));
  EXPECT_EQ(parent.Err()->Message(), "context canceled");
}

TEST(ContextTest, DerivingFromCancelledIsBornDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, unused] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, DeadlineIsEarliestAlongChainAndEndsSleep) {
  auto [outer, c1] = WithTimeout(Context::Background(), 30ms);
  auto [inner, c2] = WithTimeout(outer, 1h);
  // The inner context asks for an hour but cannot outlast its parent, so its deadline is the outer
  // one's 30 ms.
  EXPECT_LE(*inner.Deadline(), *outer.Deadline());
  EXPECT_FALSE(inner.SleepFor(1h));
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(inner.Err()->Is(ErrorKind::DeadlineExceeded));
  // Stays at zero once the deadline has passed and does not go negative.
  EXPECT_EQ(inner.Remaining(), Clock::duration::zero());
}

TEST(ContextTest, CancelWakesSleeperAndRunsCallbacks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // The registration has to be kept: destroying it takes the callback back, as the next test
  // shows.
  auto reg = ctx.OnCancel([&] { ++calls; });
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_LT(Clock::now() - start, 10s);
  // The sleeper may wake before cancel() has finished running callbacks, so the count is read only
  // after the join.
  canceller.join();
  EXPECT_EQ(calls.load(), 1);
  cancel();  // idempotent
  EXPECT_EQ(calls.load(), 1);
  auto late = ctx.OnCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    // Destroyed at the closing brace, before the cancel.
    auto reg = ctx.OnCancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

// Each way a wait can end, for both kinds of condition variable.
template <class CondVar>
void checkWaitEnds() {
  struct Case {
    const char* name;
    std::function<std::pair<Context, CancelFunc>()> context;
    // Empty means no limit of its own; it is turned into the largest time point below.
    std::optional<Clock::duration> until;
    bool cancel_later;  // cancel from another thread while waiting
    bool ready_later;   // make the predicate hold from another thread while waiting
  };
  // Each case gives the wait one reason to end, so a wait that misses it would block and not be
  // rescued by another.
  const Case cases[] = {
      {"cancel", [] { return WithCancel(Context::Background()); }, {}, true, false},
      {"deadline", [] { return WithTimeout(Context::Background(), 20ms); }, {}, false, false},
      {"until", [] { return WithCancel(Context::Background()); }, 20ms, false, false},
      {"ready", [] { return WithCancel(Context::Background()); }, {}, false, true},
      {"cancelled before",
       [] {
         auto pair = WithCancel(Context::Background());
         pair.second();
         return pair;
       },
       {},
       false,
       false},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    CondVar cv;
    bool ready = false;
    auto [ctx, cancel] = c.context();
    std::jthread other([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      if (c.cancel_later) cancel();
      if (c.ready_later) {
        // Changing the flag under the mutex keeps the notification from falling between the
        // waiter's look at the flag and its going to sleep.
        std::lock_guard lock(mu);
        ready = true;
        cv.notify_all();
      }
    });
    Clock::time_point until = Clock::time_point::max();
    if (c.until) until = Clock::now() + *c.until;
    auto start = Clock::now();
    // WaitWithContext locks mu itself and returns the lock still held, whatever ended the wait, so
    // ready can be read below without a race.
    auto lock = WaitWithContext(
        ctx, mu, cv, [&] { return ready; }, until);
    EXPECT_TRUE(lock.owns_lock()) << c.name;
    EXPECT_LT(Clock::now() - start, 10s) << c.name;
    EXPECT_EQ(ready, c.ready_later) << c.name;
    lock.unlock();
    cancel();
  }
}

TEST(ContextTest, WaitWithContextEndsOnReadinessCancelDeadlineOrLimit) {
  checkWaitEnds<std::condition_variable>();
  checkWaitEnds<std::condition_variable_any>();
}

TEST(ContextTest, ValuesAreFoundAlongChainByKeyAndType) {
  auto ctx = WithValue(Context::Background(), "requestId", std::string("r-1"));
  auto [child, cancel] = WithCancel(ctx);
  auto shadow = WithValue(child, "requestId", std::string("r-2"));
  ASSERT_NE(child.Value<std::string>("requestId"), nullptr);
  EXPECT_EQ(*child.Value<std::string>("requestId"), "r-1");
  // The nearest value wins, and the child further up still sees its own "r-1".
  EXPECT_EQ(*shadow.Value<std::string>("requestId"), "r-2");
  // The type is part of the lookup: a known key asked for as another type gives null, just like an
  // unknown key.
  EXPECT_EQ(child.Value<int>("requestId"), nullptr);
  EXPECT_EQ(child.Value<std::string>("other"), nullptr);
}

}  // namespace
}  // namespace kube
