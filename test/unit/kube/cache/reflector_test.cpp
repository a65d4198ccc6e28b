// A reflector whose lists keep failing, as they do for a kind whose type was deleted while
// a lease still holds its informer: it backs off between attempts and says so once per
// run of failures rather than at every attempt.
#include "kube/cache/reflector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "support/captured_log.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

// Lists fail but for the attempts numbered in `succeeding` (from 1); a watch after a good
// list finds its history expired, so the next attempt is a list again.
class ScriptedLister : public ListerWatcher {
 public:
  explicit ScriptedLister(std::set<int> succeeding) : succeeding_(std::move(succeeding)) {}

  Result<ListResult> List(const Context&, const ListOptions&, ListConsumer&) override {
    std::lock_guard lock(mu_);
    ++lists_;
    cv_.notify_all();
    if (succeeding_.contains(lists_)) return ListResult{"1"};
    return Fail(Error("the server could not find the requested resource", ErrorKind::NotFound).WithCode(404));
  }
  Result<std::unique_ptr<WatchStream>> Watch(const Context&, const WatchOptions&) override {
    return Fail(Error("too old resource version", ErrorKind::Gone).WithCode(410));
  }
  bool WaitForLists(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [&] { return lists_ >= n; });
  }

 private:
  std::set<int> succeeding_;
  std::mutex mu_;
  std::condition_variable cv_;
  int lists_ = 0;
};

class NullSink : public ReflectorSink {
 public:
  void Item(Json) override {}
  void Restart() override {}
  void Replace(const std::string&) override {}
  void Apply(WatchEvent) override {}
};

TEST(ReflectorTest, AFailureThatRepeatsIsLoggedOnceUntilASuccess) {
  testing::CapturedLog log;
  ScriptedLister lister({4});
  NullSink sink;
  ReflectorOptions options;
  options.initial_backoff = 1ms;
  options.max_backoff = 2ms;
  Reflector reflector("widgets", lister, sink, log.Logger(), options);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread runner([&, ctx = ctx] { reflector.Run(ctx); });
  ASSERT_TRUE(lister.WaitForLists(9));
  cancel();
  runner.join();

  int errors = 0;
  for (const Json& record : log.Take()) {
    if (record.value("level", "") == "error" && record.value("msg", "") == "failed to list") ++errors;
  }
  EXPECT_EQ(errors, 2) << "lists 1-3 fail, 4 succeeds, 5 on fail again: two runs of failures";
}

}  // namespace
}  // namespace kube
