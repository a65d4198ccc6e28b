// An informer's initial sync of many objects from kube-sim, and the rate at which it applies a
// steady stream of updates. Prints figures; asserts nothing.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kube/cache/informer.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "support/kube_sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Four threads load ConfigMaps into a simulated API server, then one informer lists them and
// follows a run of merge patches. Counter links the informer to main: its callbacks raise one
// count, and main compares that with an earlier reading to learn how many patches have come
// through. The load has to finish before the informer starts, or the sync time would cover objects
// still being written.
class Counter : public kube::ResourceEventHandler {
 public:
  void OnAdd(const kube::ObjectPtr&) override { ++events; }
  void OnUpdate(const kube::ObjectPtr&, const kube::ObjectPtr&) override { ++events; }
  void OnDelete(const kube::ObjectPtr&) override { ++events; }
  // Atomic because main polls it while the informer's callbacks raise it.
  std::atomic<long> events{0};
};

kube::Json configMap(int i, int value) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", fmt::format("cm-{}", i)}, {"namespace", "default"}}},
          {"data", {{"value", std::to_string(value)}, {"padding", std::string(600, 'x')}}}};
}

}  // namespace

int main(int argc, char** argv) {
  int objects = argc > 1 ? std::atoi(argv[1]) : 50000;
  kube::testing::KubeSimProcess sim({"--history-size", "200000"});
  if (!sim.Ready()) {
    fmt::print(stderr, "kube-sim: {}\n", sim.Error());
    return 1;
  }
  kube::ConfigSources sources;
  sources.kubeconfig_flag = sim.KubeconfigPath();
  auto config = kube::LoadRestConfig(sources).value();
  auto client = kube::NewDirectClient(config).value();
  auto ctx = kube::Context::Background();

  auto start = Clock::now();
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while the thread runs; the other captures
    // outlive the threads.
    writers.emplace_back([&, w] {
      auto c = kube::NewDirectClient(config).value();
      // Strides of four split the indices without overlap: writer 1 creates cm-1, cm-5, cm-9 and
      // so on.
      for (int i = w; i < objects; i += 4) {
        auto obj = configMap(i, 0);
        (void)c->Create(ctx, obj);
      }
    });
  }
  // Destroying a jthread joins it, so this line returns only when all writers are done, and the
  // load time covers them.
  writers.clear();
  double load_s = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("created {} ConfigMaps in {:.1f} s\n", objects, load_s);

  kube::Informer informer({"", "v1", "ConfigMap"}, kube::NewClientListerWatcher(*client, {"", "v1", "ConfigMap"}),
                          kube::log::Logger());
  auto counter = std::make_shared<Counter>();
  informer.AddEventHandler(counter);
  auto [run_ctx, stop] = kube::WithCancel(ctx);
  start = Clock::now();
  informer.Start(run_ctx);
  informer.WaitForSync(run_ctx);
  double sync_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fmt::print("initial sync of {} objects: {:.0f} ms\n", informer.GetStore().Size(), sync_ms);

  constexpr int kUpdates = 5000;
  // Baseline that keeps events counted so far, such as the adds of the sync, out of the update
  // figures.
  long before = counter->events.load();
  start = Clock::now();
  for (int i = 0; i < kUpdates; ++i) {
    // Indices wrap when there are fewer objects than updates: with 1000 objects, i = 1000 patches
    // cm-0 again. The value i + 1 is never the 0 loaded at first nor one used before, so each
    // patch is a real change.
    kube::Json obj = configMap(i % objects, i + 1);
    (void)client->Patch(ctx, obj,
                        kube::RawPatch{kube::PatchType::Merge, fmt::format(R"({{"data":{{"value":"{}"}}}})", i + 1)});
  }
  // The 60 seconds run from the first patch, not from the last. If events are missing by then, the
  // loop ends and the lower count is printed instead of hanging.
  while (counter->events.load() - before < kUpdates && Clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{} updates applied by the informer in {:.2f} s: {:.0f} events/s (bounded by the writer)\n",
             counter->events.load() - before, s, (counter->events.load() - before) / s);
  stop();
  informer.Stop();
  return 0;
}
