// The health probe endpoint: aggregated and single checks, with failure reasons withheld
// from the aggregate.
#include "kube/metrics/probe_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace kube::healthz {
namespace {

TEST(ProbeServerTest, ServesEveryCheckOfAKindAndEachOneByName) {
  // Atomic because the test thread sets it while the server may run the check on another thread.
  std::atomic<bool> ready = false;
  ProbeServer server("127.0.0.1:0");
  ASSERT_TRUE(server.AddHealthzCheck("healthz", Ping));
  ASSERT_TRUE(server.AddReadyzCheck("ping", Ping));
  ASSERT_TRUE(server.AddReadyzCheck("cache", [&]() -> Status {
    if (ready) return {};
    return Fail("caches have not synced yet");
  }));
  // A name is unique within its kind; the refused Ping must not replace the cache check, as the
  // 500 below shows.
  EXPECT_TRUE(IsAlreadyExists(server.AddReadyzCheck("cache", Ping).error()));
  ASSERT_TRUE(server.Listen());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture gives the thread its own Context. The jthread joins when the test ends, so
  // cancel must have been called by then.
  std::jthread serving([&, ctx = ctx] { EXPECT_TRUE(server.Start(ctx)); });

  httplib::Client client("127.0.0.1", server.Port());
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // A failed ASSERT leaves only this lambda, so the test still reaches cancel.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto res = client.Get(c.path);
      ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
      EXPECT_EQ(res->status, c.status) << c.path;
      EXPECT_EQ(res->body, c.body) << c.path;
    }
  };
  check({
      {"/healthz", 200, "ok"},
      {"/healthz/healthz", 200, "ok"},
      {"/readyz", 500, "[+]ping ok\n[-]cache failed: reason withheld\nreadyz check failed\n"},
      {"/readyz/ping", 200, "ok"},
      {"/readyz/cache", 500, "internal server error: caches have not synced yet\n"},
      {"/readyz/other", 404, "404 page not found\n"},
  });
  // The checks run again on each request, so the next answers change without a restart.
  ready = true;
  check({
      {"/readyz", 200, "ok"},
      {"/readyz?verbose", 200, "[+]ping ok\n[+]cache ok\nreadyz check passed\n"},
      {"/readyz/cache", 200, "ok"},
  });
  cancel();
}

TEST(ProbeServerTest, AnEmptyAddressOrZeroTurnsItOff) {
  for (const char* address : {"", "0"}) {
    ProbeServer server(address);
    EXPECT_FALSE(server.Enabled()) << address;
    // Listen succeeds without opening anything, so callers need no special case for a disabled
    // server.
    EXPECT_TRUE(server.Listen());
    EXPECT_EQ(server.Address(), "");
  }
}

}  // namespace
}  // namespace kube::healthz
