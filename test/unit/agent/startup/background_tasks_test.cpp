// The start-up's background tasks: waited for at a normal end, abandoned at a fatal one.
#include "startup/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "kube/cache/informer_cache.h"
#include "startup/dynamic_cache.h"

namespace rulewarden::startup {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTasksTest, WaitReturnsOnceTheTaskHasFinished) {
  // Atomic, since the task runs apart from the test's own thread.
  std::atomic<bool> finished{false};
  std::atomic<int> failures{0};
  BackgroundTasks tasks(kube::Context::Background());
  tasks.Go(
      [&](const kube::Context& ctx) -> kube::Status {
        // Gives Wait time to be called while the task is still running; a Wait that returned early
        // would find finished still false.
        ctx.SleepFor(20ms);
        finished = true;
        return {};
      },
      [&](const kube::Error&) { ++failures; });
  tasks.Wait();
  EXPECT_TRUE(finished);
  EXPECT_EQ(failures, 0);
}

TEST(BackgroundTasksTest, FailureIsHandedToTheHandler) {
  // A plain string is enough because it is read only after Wait, which has to cover the handler as
  // well as the task.
  std::string reported;
  BackgroundTasks tasks(kube::Context::Background());
  tasks.Go([](const kube::Context&) -> kube::Status { return kube::Fail("boom"); },
           [&](const kube::Error& err) { reported = err.Message(); });
  tasks.Wait();
  EXPECT_EQ(reported, "boom");
}

TEST(BackgroundTasksTest, TaskEndsWithTheProcessContext) {
  auto [process, cancel] = kube::WithCancel(kube::Context::Background());
  BackgroundTasks tasks(process);
  std::atomic<bool> saw_cancel{false};
  tasks.Go(
      [&](const kube::Context& ctx) -> kube::Status {
        ctx.Wait();
        saw_cancel = true;
        return {};
      },
      [](const kube::Error&) {});
  // Must come before Wait: the task blocks on its context, and Wait would block on the task.
  cancel();
  tasks.Wait();
  EXPECT_TRUE(saw_cancel);
}

TEST(BackgroundTasksTest, DestroyedWithoutWaitCancelsAndReportsNothing) {
  std::atomic<int> failures{0};
  {
    // The inner scope ends without a Wait, so the destructor alone has to release the blocked
    // task.
    BackgroundTasks tasks(kube::Context::Background());
    tasks.Go(
        [](const kube::Context& ctx) -> kube::Status {
          ctx.Wait();  // would run for ever without the cancellation
          // The task does end in an error, the one of the cancelled context, and the handler must
          // still not be called.
          return kube::Fail(*ctx.Err());
        },
        [&](const kube::Error&) { ++failures; });
  }
  EXPECT_EQ(failures, 0);
}

// Offers only GetInformer, which is not enough to pass as a dynamic cache.
struct StaticCache {
  kube::Status GetInformer(const kube::GroupVersionKind&) { return {}; }
};

TEST(DynamicCacheTest, InformerCacheIsDynamicOthersAreNamedInTheError) {
  // Checked at compile time, so an InformerCache that stops meeting the concept breaks the build.
  static_assert(DynamicCache<kube::InformerCache>);
  StaticCache fixed;
  // The error spells out the full type name, so renaming StaticCache or moving it to another
  // namespace changes the expected text.
  auto cache = AsDynamicCache(fixed);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().Message(),
            "expected dynamic cache, got: rulewarden::startup::(anonymous namespace)::StaticCache");
}

}  // namespace
}  // namespace rulewarden::startup
