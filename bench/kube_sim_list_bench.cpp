// kube-sim under load: 10,000 ConfigMaps of one kind and 50 open watches on them, over
// HTTP on loopback. Measures list latency (whole and paged), single gets, and writes that
// fan out to every watch.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "api_server.h"

namespace {

using kube::Json;
using kube::sim::ApiServer;

// An API server inside the benchmark process is filled once, and the benchmarks then time HTTP
// requests to it or, in the last case, calls to its store. Whichever benchmark first calls
// cluster() triggers the set-up, and all of them share that one Cluster with its objects and open
// watches. Each HTTP benchmark function builds its own client and reports a failed request as an
// error.
constexpr int kObjects = 10000;
constexpr int kWatches = 50;

struct Cluster {
  std::unique_ptr<ApiServer> server;
  std::string host;
  int port = 0;
  std::vector<std::jthread> watchers;
  std::atomic<long> eventsSeen{0};

  Cluster() {
    kube::sim::SimOptions o;
    o.insecureHttp = true;
    server = std::move(*ApiServer::Create(o));
    (void)server->Start();
    auto addr = server->Address();
    // Splitting at the last colon turns "localhost:8080" into localhost and 8080.
    host = addr.substr(0, addr.rfind(':'));
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    auto cm = server->Registry().Find("", "v1", "configmaps");
    for (int i = 0; i < kObjects; ++i) {
      // Every tenth object gets the label "ten", so the label selector benchmark matches 1000 of
      // the 10000.
      Json obj = {
          {"metadata", {{"name", "cm-" + std::to_string(i)}, {"labels", {{"app", i % 10 == 0 ? "ten" : "other"}}}}},
          {"data", {{"key", std::string(200, 'x')}, {"index", std::to_string(i)}}}};
      (void)server->GetStore().Create(*cm, "default", obj);
    }
    // Read after the last create, so the watches begin behind the initial objects and do not
    // replay 10000 additions.
    std::string rv = std::to_string(server->GetStore().CurrentRV());
    for (int i = 0; i < kWatches; ++i) {
      // rv is copied because the threads outlive this constructor's locals; this stays valid
      // because the destructor joins them.
      watchers.emplace_back([this, rv] {
        httplib::Client cli(host, port);
        // A watch is silent between writes, so the read timeout is an hour to keep idle streams
        // from being dropped.
        cli.set_read_timeout(3600, 0);
        cli.Get("/api/v1/configmaps?watch=true&resourceVersion=" + rv, [this](const char* data, size_t n) {
          // A watch response carries one event per line, so counting newlines stays right when a
          // chunk holds several events or only part of one.
          eventsSeen += static_cast<long>(std::count(data, data + n, '\n'));
          return true;
        });
      });
    }
    // Without this wait the first benchmark could run with fewer than 50 watches attached.
    while (server->GetStore().OpenWatchCount() < static_cast<size_t>(kWatches)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Cluster() {
    // The watch requests have no end of their own, so the server must stop first; joining the
    // threads before that would leave clear() waiting on open streams.
    server->Stop();
    watchers.clear();
  }
};

Cluster& cluster() {
  // C++ builds a function-local static once even if several threads arrive together, which matters
  // for the benchmark that runs on four.
  static Cluster c;
  return c;
}

void BM_ListAll(benchmark::State& state) {
  auto& c = cluster();
  httplib::Client cli(c.host, c.port);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = cli.Get("/api/v1/namespaces/default/configmaps");
    if (!r || r->status != 200) state.SkipWithError("list failed");
    // r is empty when the connection itself fails, so it is tested before its body is touched.
    bytes = r ? r->body.size() : 0;
  }
  state.counters["items"] = kObjects;
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
// Wall time is the measure here because the calling thread mostly waits for the server's threads,
// which its own CPU time would leave out.
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListPage500(benchmark::State& state) {
  auto& c = cluster();
  httplib::Client cli(c.host, c.port);
  for (auto _ : state) {
    auto r = cli.Get("/api/v1/namespaces/default/configmaps?limit=500");
    if (!r || r->status != 200) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_ListPage500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListLabelSelector(benchmark::State& state) {
  auto& c = cluster();
  httplib::Client cli(c.host, c.port);
  for (auto _ : state) {
    auto r = cli.Get("/api/v1/namespaces/default/configmaps?labelSelector=app%3Dten");
    if (!r || r->status != 200) state.SkipWithError("list failed");
  }
}
BENCHMARK(BM_ListLabelSelector)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetOne(benchmark::State& state) {
  auto& c = cluster();
  httplib::Client cli(c.host, c.port);
  for (auto _ : state) {
    auto r = cli.Get("/api/v1/namespaces/default/configmaps/cm-4242");
    if (!r || r->status != 200) state.SkipWithError("get failed");
  }
}
BENCHMARK(BM_GetOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A write whose event goes to all 50 watches.
void BM_PatchFannedOut(benchmark::State& state) {
  auto& c = cluster();
  httplib::Client cli(c.host, c.port);
  int i = 0;
  for (auto _ : state) {
    // The counter gives each iteration a different value, so consecutive patches do not repeat the
    // same content.
    auto r = cli.Patch("/api/v1/namespaces/default/configmaps/cm-1",
                       "{\"data\":{\"n\":\"" + std::to_string(i++) + "\"}}", "application/merge-patch+json");
    if (!r || r->status != 200) state.SkipWithError("patch failed");
  }
}
BENCHMARK(BM_PatchFannedOut)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Lists from 4 clients at once while the watches stay open.
void BM_ListAllConcurrent(benchmark::State& state) {
  auto& c = cluster();
  httplib::Client cli(c.host, c.port);
  for (auto _ : state) {
    auto r = cli.Get("/api/v1/namespaces/default/configmaps");
    if (!r || r->status != 200) state.SkipWithError("list failed");
  }
}
// Each of the four threads runs the whole function and so has a client and connection of its own.
BENCHMARK(BM_ListAllConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(4);

}  // namespace

namespace {

// The store's part of a list, without HTTP: select the items and join their encodings.
void BM_StoreListAndEncode(benchmark::State& state) {
  auto& c = cluster();
  auto cm = c.server->Registry().Find("", "v1", "configmaps");
  kube::sim::ListQuery q;
  q.selectors.ns = "default";
  for (auto _ : state) {
    auto page = c.server->GetStore().List(*cm, q);
    std::string out;
    for (const auto& o : page->items) {
      // The text is already encoded, so only selection and concatenation are timed.
      out += o->text;
      out += ',';
    }
    // Keeps the compiler from discarding the joined string, which nothing else reads.
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StoreListAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
