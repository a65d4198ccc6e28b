#include "controller/detachconfig/detach_lock.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kube/core/result.h"

namespace rulewarden::detachconfig {
namespace {

// No run is counted here, yet HasSynced is false: an idle counter alone is not enough, the gate
// must also be set.
TEST(DetachLockTest, FreshLockIsOpenAndNotSynced) {
  DetachLock lock;
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_FALSE(lock.HasSynced());
}

TEST(DetachLockTest, SetWithNothingRunningSyncsAtOnceAndTwiceChangesNothing) {
  DetachLock lock;
  lock.Set();
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_TRUE(lock.HasSynced());
  lock.Set();
  EXPECT_TRUE(lock.IsLocked());
  EXPECT_TRUE(lock.HasSynced());
}

// The counter goes 2, 1, 0 after Set, and only the last step syncs.
TEST(DetachLockTest, SetWhileTwoRunWaitsForBoth) {
  DetachLock lock;
  lock.IncreaseRunCounter();
  lock.IncreaseRunCounter();
  lock.Set();
  EXPECT_FALSE(lock.HasSynced());
  lock.DecreaseRunCounter();
  EXPECT_FALSE(lock.HasSynced());
  lock.DecreaseRunCounter();
  EXPECT_TRUE(lock.HasSynced());
}

// The one run counted in is never counted out, so the second Set can sync at once only if Reset
// also zeroed the counter.
TEST(DetachLockTest, ResetOpensTheGateAndClearsTheCounter) {
  DetachLock lock;
  lock.IncreaseRunCounter();
  lock.Set();
  lock.Reset();
  EXPECT_FALSE(lock.IsLocked());
  EXPECT_FALSE(lock.HasSynced());
  lock.Set();
  EXPECT_TRUE(lock.HasSynced());  // the counter went back to 0
}

// The record is itself a reader/writer lock; probes run on another thread, since
// re-locking a shared_mutex from its owner is undefined.
TEST(DetachLockTest, ExposesItsReaderWriterLock) {
  DetachLock lock;
  auto probe = [&](bool& exclusive, bool& shared) {
    std::jthread([&] {
      // Each release sits under its own try, where the lock analysis can see it is held.
      exclusive = false;
      shared = false;
      if (lock.try_lock()) {
        exclusive = true;
        lock.unlock();
      }
      if (lock.try_lock_shared()) {
        shared = true;
        lock.unlock_shared();
      }
    }).join();
  };
  bool exclusive = false, shared = false;
  {
    std::shared_lock reader(lock);
    probe(exclusive, shared);
    EXPECT_FALSE(exclusive);
    EXPECT_TRUE(shared);
  }
  {
    std::unique_lock writer(lock);
    probe(exclusive, shared);
    EXPECT_FALSE(exclusive);
    EXPECT_FALSE(shared);
  }
  probe(exclusive, shared);
  EXPECT_TRUE(exclusive);
  EXPECT_TRUE(shared);
}

TEST(DetachLockTest, TryIncreaseRunCounterChecksAndCountsInOneStep) {
  DetachLock lock;
  ASSERT_TRUE(lock.TryIncreaseRunCounter());
  lock.Set();
  EXPECT_FALSE(lock.HasSynced());
  EXPECT_FALSE(lock.TryIncreaseRunCounter());  // refused, and not counted
  // One decrease is enough to sync, which shows that the refused attempt left the counter at 1.
  lock.DecreaseRunCounter();
  EXPECT_TRUE(lock.HasSynced());
}

// A reconcile step that fails or returns early after entering still leaves the section.
kube::Status gatedReconcile(DetachLock* lock, bool fail, bool& entered) {
  // The section lives until the function returns, so its destructor counts the run out on the
  // failing and the normal path alike.
  auto section = GatedSection::Enter(lock);
  entered = section.has_value();
  // A closed gate is no error: the step is skipped and reports success.
  if (!section) return {};
  if (fail) return kube::Fail("reconcile failed");
  return {};
}

TEST(GatedSectionTest, EveryWayOutCountsOut) {
  DetachLock lock;
  bool entered = false;
  EXPECT_FALSE(gatedReconcile(&lock, /*fail=*/true, entered).has_value());
  EXPECT_TRUE(entered);
  EXPECT_TRUE(gatedReconcile(&lock, /*fail=*/false, entered).has_value());
  EXPECT_TRUE(entered);
  // Set syncs at once only if both earlier calls, the failed one included, brought the counter
  // back to 0.
  lock.Set();
  EXPECT_TRUE(lock.HasSynced());
  EXPECT_TRUE(gatedReconcile(&lock, /*fail=*/false, entered).has_value());
  EXPECT_FALSE(entered);
  EXPECT_TRUE(lock.HasSynced());
}

TEST(GatedSectionTest, HoldsTheCounterWhileAliveAndMovesOwnership) {
  DetachLock lock;
  {
    auto section = GatedSection::Enter(&lock);
    ASSERT_TRUE(section.has_value());
    lock.Set();
    EXPECT_FALSE(lock.HasSynced());
    // Ownership of the one count passes to moved, whose destruction at the end of this block is
    // what lets the lock sync.
    GatedSection moved = std::move(*section);
    section.reset();  // the moved-from section counts nothing out
    EXPECT_FALSE(lock.HasSynced());
  }
  EXPECT_TRUE(lock.HasSynced());
}

TEST(GatedSectionTest, WithoutALockEntersWithoutCounting) {
  auto section = GatedSection::Enter(nullptr);
  EXPECT_TRUE(section.has_value());
}

// Many reconciles enter and leave while the detach side sets the gate: once HasSynced is
// true, no reconcile is inside and none gets in afterwards.
TEST(DetachLockTest, DetachWaitsForConcurrentReconciles) {
  DetachLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> synced{false};
  std::atomic<int> enteredAfterSync{0};
  std::atomic<int> entries{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto section = GatedSection::Enter(&lock);
        if (!section) continue;
        // A section that entered before the sync cannot still be alive here with synced true,
        // because HasSynced needs the counter at 0; so a hit means the gate let a reconcile in
        // late.
        if (synced.load()) enteredAfterSync.fetch_add(1);
        entries.fetch_add(1);
        inside.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  while (entries.load() < 100) std::this_thread::yield();
  // The wait for 100 of at most 80000 entries makes the gate close after workers have started
  // passing through it.
  lock.Set();
  while (!lock.HasSynced()) std::this_thread::yield();
  synced = true;
  // Workers lower inside before their section is destroyed, so a counter of 0 implies that inside
  // is 0 too.
  EXPECT_EQ(inside.load(), 0);
  // Destroying the jthreads joins them, which makes enteredAfterSync final before it is read.
  workers.clear();
  EXPECT_EQ(enteredAfterSync.load(), 0);
  EXPECT_TRUE(lock.HasSynced());
}

}  // namespace
}  // namespace rulewarden::detachconfig
