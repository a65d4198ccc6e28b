/*
 * Pins down how the work queues behave: merging and shutdown in the plain queue, delayed adds,
 * rate limits, requeues with backoff, and the figures reported to metrics. An item passes through
 * Add, Get and Done, and an add that arrives between Get and Done is held back until Done. Tests
 * of delays mostly pass a FakeTimeSource in through QueueOptions and move it by hand, so due times
 * are exact. Tests of blocking use real threads, with short sleeps that give a waiter time to
 * block.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kube/controller/workqueue/rate_limiting_queue.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

Request req(const std::string& name) { return Request{"ns", name}; }

// A Get that cannot hang a failing test forever.
std::optional<Request> getSoon(WorkQueue<Request>& q) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  ScopedCancel release(cancel);
  return q.Get(ctx);
}

TEST(WorkQueueTest, MergesQueuedAddsAndRequeuesAddsDuringProcessing) {
  WorkQueue<Request> q;
  q.Add(req("a"));
  q.Add(req("a"));
  q.Add(req("b"));
  EXPECT_EQ(q.Len(), 2u);

  EXPECT_EQ(getSoon(q), req("a"));
  q.Add(req("a"));  // while a is processed: remembered, not handed to another worker
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(getSoon(q), req("b"));
  q.Done(req("b"));
  EXPECT_EQ(q.Len(), 0u);

  q.Done(req("a"));  // now a goes back once
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(getSoon(q), req("a"));
  q.Done(req("a"));
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueueTest, NoItemIsProcessedByTwoWorkersAndNoAddIsLost) {
  WorkQueue<Request> q;
  constexpr int kItems = 8;
  std::array<std::atomic<int>, kItems> busy{};
  std::array<std::atomic<int>, kItems> adds{};       // adds made so far
  std::array<std::atomic<int>, kItems> seen_adds{};  // adds known when processing last began
  std::atomic<bool> overlap{false};

  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      // Ends when Get returns nothing, which happens once the queue is shut down and has no items
      // left.
      while (auto item = q.Get(Context::Background())) {
        int i = std::stoi(item->name);
        // fetch_add returns the count before the increment, so anything but 0 means another worker
        // holds this item right now.
        if (busy[i].fetch_add(1) != 0) overlap = true;
        seen_adds[i] = adds[i].load();
        std::this_thread::yield();
        // Has to come before Done. From Done on, another worker may be given the same item and
        // would report a false overlap.
        busy[i].fetch_sub(1);
        q.Done(*item);
      }
    });
  }
  // 2000 rounds over 8 items make 250 adds for each, enough for many to meet an item that is still
  // queued or being processed.
  for (int round = 0; round < 2000; ++round) {
    int i = round % kItems;
    // Counted before the add, so that the processing which follows the last add sees the full
    // count. The other way round, seen_adds could end one short.
    adds[i].fetch_add(1);
    q.Add(req(std::to_string(i)));
  }
  q.ShutDownWithDrain();
  // Destroying the threads joins them, so the arrays are no longer being written when they are
  // compared.
  workers.clear();
  EXPECT_FALSE(overlap);
  // Every item was processed after its last add: nothing added was dropped by the merging.
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen_adds[i].load(), adds[i].load()) << i;
}

TEST(WorkQueueTest, ShutDownWakesGettersAfterRemainingItems) {
  WorkQueue<Request> q;
  std::atomic<int> returned{0};
  {
    // The inner scope joins the getters at its closing brace, so returned is final when it is
    // checked.
    std::vector<std::jthread> getters;
    for (int i = 0; i < 3; ++i) {
      getters.emplace_back([&] {
        EXPECT_FALSE(q.Get(Context::Background()).has_value());
        ++returned;
      });
    }
    // Gives the getters time to block. One that comes late finds the queue shut down and gets
    // nothing as well, so the result does not depend on timing.
    std::this_thread::sleep_for(20ms);
    q.ShutDown();
  }
  EXPECT_EQ(returned, 3);

  WorkQueue<Request> draining;
  draining.Add(req("left"));
  // Shutting down refuses new items but still hands out those already queued: "left" comes out,
  // "ignored" does not.
  draining.ShutDown();
  draining.Add(req("ignored"));
  EXPECT_TRUE(draining.ShuttingDown());
  EXPECT_EQ(getSoon(draining), req("left"));
  EXPECT_EQ(getSoon(draining), std::nullopt);
}

TEST(WorkQueueTest, GetReturnsNothingWhenContextEnds) {
  WorkQueue<Request> q;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(q.Get(ctx), std::nullopt);

  auto [timed, release] = WithTimeout(Context::Background(), 20ms);
  EXPECT_EQ(q.Get(timed), std::nullopt);
  release();

  // A done context returns nothing even with work waiting; the work stays queued.
  q.Add(req("a"));
  EXPECT_EQ(q.Get(ctx), std::nullopt);
  EXPECT_EQ(q.Len(), 1u);
}

TEST(WorkQueueTest, ShutDownWithDrainWaitsForProcessingToFinish) {
  WorkQueue<Request> q;
  q.Add(req("a"));
  ASSERT_EQ(getSoon(q), req("a"));
  std::atomic<bool> drained{false};
  std::jthread stopper([&] {
    q.ShutDownWithDrain();
    drained = true;
  });
  // Leaves the stopper time to return too early if the drain did not wait for "a", which has been
  // handed out but not finished.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(drained);
  q.Done(req("a"));
  stopper.join();
  EXPECT_TRUE(drained);
}

QueueOptions withTime(const TimeSource& time) {
  QueueOptions options;
  // The options hold a pointer, so the time source must outlive the queue. The tests declare it
  // first, which makes it the last to be destroyed.
  options.time = &time;
  return options;
}

TEST(DelayingQueueTest, ItemsArriveInOrderOfReadiness) {
  FakeTimeSource time;
  DelayingQueue<Request> q(withTime(time));
  q.AddAfter(req("late"), 50ms);
  q.AddAfter(req("soon"), 10ms);
  q.AddAfter(req("now"), 0ms);
  q.AddAfter(req("past"), -1s);
  // A delay of zero or less queues the item at once, and Len leaves out the two that are still
  // waiting.
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(getSoon(q), req("now"));
  EXPECT_EQ(getSoon(q), req("past"));

  time.Advance(10ms);
  EXPECT_EQ(getSoon(q), req("soon"));
  // The steps add up: 10 ms and 40 ms reach the 50 ms at which "late" is due.
  time.Advance(40ms);
  EXPECT_EQ(getSoon(q), req("late"));
}

TEST(DelayingQueueTest, EarlierTimeWinsForAWaitingItem) {
  FakeTimeSource time;
  DelayingQueue<Request> q(withTime(time));
  q.AddAfter(req("x"), 1h);
  q.AddAfter(req("x"), 10ms);  // brings x forward
  q.AddAfter(req("y"), 10ms);
  q.AddAfter(req("y"), 1h);  // does not push y back
  // Due 1 ms after the one-hour entries of x and y, so a stale entry that still fired would come
  // out ahead of it.
  q.AddAfter(req("sentinel"), 1h + 1ms);

  time.Advance(10ms);
  std::map<std::string, int> got;
  for (int i = 0; i < 2; ++i) {
    auto item = getSoon(q);
    ASSERT_TRUE(item);
    ++got[item->name];
    // Without this, a second add of the same name would be held as being processed, and the checks
    // below could not see it.
    q.Done(*item);
  }
  EXPECT_EQ(got, (std::map<std::string, int>{{"x", 1}, {"y", 1}}));

  // The superseded one-hour entries fire nothing: the next item out is the sentinel.
  time.Advance(2h);
  EXPECT_EQ(getSoon(q), req("sentinel"));
  EXPECT_EQ(q.Len(), 0u);
}

TEST(DelayingQueueTest, ShutDownDropsWaitingItemsAndStopsTheTimer) {
  FakeTimeSource time;
  DelayingQueue<Request> q(withTime(time));
  q.AddAfter(req("waiting"), 1s);
  q.ShutDown();
  // A zero delay would make this ready at once, so it shows that the queue refuses adds after
  // shutdown.
  q.AddAfter(req("after"), 0ms);
  time.Advance(1h);
  EXPECT_EQ(getSoon(q), std::nullopt);
}

TEST(DelayingQueueTest, RealClockDelivers) {
  DelayingQueue<Request> q;
  q.AddAfter(req("a"), 5ms);
  EXPECT_EQ(getSoon(q), req("a"));
}

TEST(RateLimiterTest, ItemExponentialDoublesPerItemToCap) {
  ItemExponentialFailureRateLimiter<Request> limiter(5ms, 1000s);
  std::vector<Clock::duration> got;
  for (int i = 0; i < 5; ++i) got.push_back(limiter.When(req("a")));
  EXPECT_EQ(got, (std::vector<Clock::duration>{5ms, 10ms, 20ms, 40ms, 80ms}));
  EXPECT_EQ(limiter.When(req("b")), 5ms);
  EXPECT_EQ(limiter.NumRequeues(req("a")), 5);

  limiter.Forget(req("a"));
  EXPECT_EQ(limiter.NumRequeues(req("a")), 0);
  EXPECT_EQ(limiter.When(req("a")), 5ms);

  Clock::duration last{};
  // 5 ms doubled 18 times is about 1311 s, so the cap holds from the 19th call on. The remaining
  // calls check that further doubling does not wrap round to a short wait.
  for (int i = 0; i < 200; ++i) last = limiter.When(req("c"));  // far past any overflow
  EXPECT_EQ(last, 1000s);
  ItemExponentialFailureRateLimiter<Request> small(1ms, 1s);
  for (int i = 0; i < 10; ++i) small.When(req("d"));  // up to 512 ms
  EXPECT_EQ(small.When(req("d")), 1s);                // 1024 ms is capped
}

TEST(RateLimiterTest, BucketAllowsBurstThenSpacesCalls) {
  FakeTimeSource time;
  // Ten tokens a second with a burst of 100: once the burst is spent, each call waits 100 ms
  // longer than the one before.
  BucketRateLimiter<Request> bucket(10, 100, time);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.When(req(std::to_string(i))), 0ms) << i;
  EXPECT_EQ(bucket.When(req("x")), 100ms);
  EXPECT_EQ(bucket.When(req("x")), 200ms);
  // The bucket is shared by all items and keeps no count for any one of them.
  EXPECT_EQ(bucket.NumRequeues(req("x")), 0);

  time.Advance(1s);  // ten tokens back, two of them owed
  for (int i = 0; i < 8; ++i) ASSERT_EQ(bucket.When(req("y")), 0ms) << i;
  // Two owed and ten refilled leave eight free, so the ninth call is the first to wait.
  EXPECT_EQ(bucket.When(req("y")), 100ms);

  time.Advance(1h);  // refills only up to the burst
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.When(req("z")), 0ms) << i;
  EXPECT_EQ(bucket.When(req("z")), 100ms);
}

TEST(RateLimiterTest, DefaultControllerLimiterTakesTheLongerWait) {
  FakeTimeSource time;
  auto limiter = DefaultControllerRateLimiter<Request>(time);
  EXPECT_EQ(limiter->When(req("a")), 5ms);
  EXPECT_EQ(limiter->When(req("a")), 10ms);
  EXPECT_EQ(limiter->NumRequeues(req("a")), 2);
  // Clears the item's own failure count but gives no tokens back to the bucket, which is why two
  // stay spent below.
  limiter->Forget(req("a"));
  EXPECT_EQ(limiter->NumRequeues(req("a")), 0);
  // Two tokens used; 98 more first failures still wait only their per-item 5 ms.
  for (int i = 0; i < 98; ++i) ASSERT_EQ(limiter->When(req(std::to_string(i))), 5ms) << i;
  // The item's own wait would be 5 ms, but the bucket asks for 100 ms and the longer one wins.
  EXPECT_EQ(limiter->When(req("next")), 100ms);  // the bucket is empty now
}

TEST(RateLimitingQueueTest, RequeuesWithBackoffAndForgets) {
  FakeTimeSource time;
  RequestQueue q(std::make_unique<ItemExponentialFailureRateLimiter<Request>>(5ms, 1000s), withTime(time));
  q.AddRateLimited(req("a"));
  q.AddRateLimited(req("a"));  // second failure wants 10 ms; the earlier 5 ms stands
  // Both failures count, although they share a single waiting entry.
  EXPECT_EQ(q.NumRequeues(req("a")), 2);
  time.Advance(5ms);
  EXPECT_EQ(getSoon(q), req("a"));
  q.Done(req("a"));
  q.Forget(req("a"));
  EXPECT_EQ(q.NumRequeues(req("a")), 0);
}

// Records what the queue reports.
class RecordingMetrics final : public metrics::QueueMetrics {
 public:
  struct Log {
    int added = 0;
    int retried = 0;
    std::vector<double> queued;
    std::vector<double> worked;
    // Kept so that the test can ask for the progress figures whenever it likes.
    std::function<InProgress()> probe;
  };
  explicit RecordingMetrics(Log& log) : log_(log) {}
  void Added() override { ++log_.added; }
  void Started(double s) override { log_.queued.push_back(s); }
  void Finished(double s) override { log_.worked.push_back(s); }
  void Retried() override { ++log_.retried; }
  void SetInProgressProbe(std::function<InProgress()> probe) override { log_.probe = std::move(probe); }

 private:
  // Lives outside this object because the queue owns the metrics and destroys them, while the test
  // reads the log afterwards.
  Log& log_;
};

TEST(WorkQueueMetricsTest, ReportsAddsLatencyWorkAndProgress) {
  FakeTimeSource time;
  RecordingMetrics::Log log;
  {
    QueueOptions options = withTime(time);
    options.metrics = std::make_unique<RecordingMetrics>(log);
    DelayingQueue<Request> q(std::move(options));
    ASSERT_TRUE(log.probe);

    q.Add(req("a"));
    q.Add(req("a"));  // merged: not a new entry
    q.Add(req("b"));
    time.Advance(3s);
    ASSERT_EQ(getSoon(q), req("a"));
    time.Advance(2s);
    ASSERT_EQ(getSoon(q), req("b"));
    time.Advance(1s);
    auto progress = log.probe();
    // At 6 s, "a" has been worked on since 3 s and "b" since 5 s: 3 and 1 seconds, 4 in total, the
    // longest being 3.
    EXPECT_DOUBLE_EQ(progress.unfinished_seconds, 3 + 1);
    EXPECT_DOUBLE_EQ(progress.longest_running_seconds, 3);
    q.Done(req("a"));
    q.Done(req("b"));
    EXPECT_DOUBLE_EQ(log.probe().unfinished_seconds, 0);

    // Both calls count as retries, but only the second queues "c". The one-second entry never
    // comes due, as the clock is not moved again.
    q.AddAfter(req("c"), 1s);
    q.AddAfter(req("c"), 0s);
  }
  EXPECT_EQ(log.added, 3);  // a, b, and c when added at once
  // Both were added at 0 s; "a" was taken at 3 s and "b" at 5 s.
  EXPECT_EQ(log.queued, (std::vector<double>{3, 5}));
  EXPECT_EQ(log.worked, (std::vector<double>{3, 1}));
  EXPECT_EQ(log.retried, 2);
}

}  // namespace
}  // namespace kube
