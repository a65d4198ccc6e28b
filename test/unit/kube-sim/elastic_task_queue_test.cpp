// The HTTP server's worker pool grows with the connections it serves and shrinks back to a
// few workers once they have been idle, so a burst of watches leaves no threads behind.
#include "elastic_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "support/eventually.h"

namespace kube::sim {
namespace {

using namespace std::chrono_literals;
using kube::testing::eventually;

TEST(ElasticTaskQueueTest, GrowsForBusyWorkersAndShrinksBackWhenIdle) {
  ElasticTaskQueue queue(/*maxWorkers=*/64, /*keptWorkers=*/2, /*idleTimeout=*/50ms);
  constexpr int kBusy = 20;
  std::latch release(1);
  std::atomic<int> running = 0;
  for (int i = 0; i < kBusy; ++i) {
    queue.enqueue([&] {
      ++running;
      release.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return running == kBusy; })) << "a job waited for another to finish";
  EXPECT_EQ(queue.Workers(), static_cast<std::size_t>(kBusy));

  release.count_down();
  EXPECT_TRUE(eventually([&] { return queue.Workers() == 2; })) << queue.Workers() << " workers left";

  // The workers kept still serve, and new ones start when they are busy.
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) queue.enqueue([&] { ++done; });
  EXPECT_TRUE(eventually([&] { return done == 5; }));
  queue.shutdown();
  EXPECT_EQ(queue.Workers(), 0u);
}

}  // namespace
}  // namespace kube::sim
