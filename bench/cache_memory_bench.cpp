// Resident memory of an informer's cache per byte of cached JSON, for violation-sized
// objects listed in pages as from the API server, and the cost of reading them. Prints
// figures; asserts nothing. Each size runs in a process of its own so that the figures do
// not share a heap.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kube/cache/informer.h"
#include "support/bench_support.h"

// With no argument, main runs this executable again once per size and waits for each child before
// the next; with a number it calls measure in the process itself. measure builds the JSON texts,
// has an informer list them through TextListerWatcher, and sets the growth in resident memory
// against the size of the texts. The lister holds the texts by reference, so they must outlive the
// informer. Since the watch delivers no events, the reads that follow run against a store that no
// longer changes.
extern char** environ;

namespace {

// Linux gives VmRSS in kB; std::stol skips the blanks after the colon and stops at the unit, so
// "VmRSS:   5120 kB" yields 5120. If the file or the line is absent, the result is 0.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A violation as the API server lists it, server fields included.
std::string violationJson(int i) {
  kube::Json obj = bench::violationObject(i, 200);
  // Padding to twelve digits keeps the uid in its usual shape and distinct per object: i = 42 ends
  // in 000000000042.
  obj["metadata"]["uid"] = fmt::format("3f0e2a4c-0000-4000-8000-{:012d}", i);
  obj["metadata"]["resourceVersion"] = std::to_string(100000 + i);
  obj["metadata"]["creationTimestamp"] = "2026-12-15T10:00:00Z";
  return kube::DumpJson(obj);
}

// Serves the texts as a paged list (each page parsed as the client parses a response) and
// a watch that stays quiet.
class TextListerWatcher : public kube::ListerWatcher {
 public:
  explicit TextListerWatcher(const std::vector<std::string>& texts) : texts_(texts) {}
  kube::Result<kube::ListResult> List(const kube::Context&, const kube::ListOptions& opts,
                                      kube::ListConsumer& consumer) override {
    // One call delivers every page, and a limit of zero or less means a single page. With 1200
    // texts and a limit of 500, pages start at 0, 500 and 1000, the last holding 200. With no
    // texts the step could be 0, but the loop body then never runs.
    const std::size_t page = opts.limit > 0 ? static_cast<std::size_t>(opts.limit) : texts_.size();
    for (std::size_t start = 0; start < texts_.size(); start += page) {
      std::string body = "{\"items\":[";
      for (std::size_t i = start; i < std::min(texts_.size(), start + page); ++i) {
        if (i > start) body += ',';
        body += texts_[i];
      }
      body += "]}";
      kube::Json parsed = kube::ParseJson(body).value();
      // Items are moved out rather than copied, and the parsed page dies at the end of the turn,
      // so this function holds at most one parsed page at a time.
      for (auto& item : parsed["items"]) consumer.Item(std::move(item));
    }
    // Lies above the items' own versions, which reach 149999 for 50000 objects.
    return kube::ListResult{"200000"};
  }
  kube::Result<std::unique_ptr<kube::WatchStream>> Watch(const kube::Context&, const kube::WatchOptions&) override {
    struct Quiet : kube::WatchStream {
      kube::Result<std::optional<kube::WatchEvent>> Next(const kube::Context& c) override {
        c.Wait();
        return kube::Fail(*c.Err());
      }
    };
    return std::unique_ptr<kube::WatchStream>(std::make_unique<Quiet>());
  }

 private:
  const std::vector<std::string>& texts_;
};

template <class Fn>
void timed(const char* what, Fn fn) {
  constexpr int kRounds = 10;
  auto start = std::chrono::steady_clock::now();
  std::size_t n = 0;
  // n sums the counts of all rounds, hence the division when printing: ten calls that return 50000
  // add up to 500000 and print as 50000.
  for (int r = 0; r < kRounds; ++r) n += fn();
  auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
  fmt::print("  {}: {:.0f} us per call ({} objects)\n", what, us, n / kRounds);
}

int measure(int objects) {
  std::vector<std::string> texts;
  texts.reserve(objects);
  std::size_t bytes = 0;
  for (int i = 0; i < objects; ++i) {
    texts.push_back(violationJson(i));
    bytes += texts.back().size();
  }
  // Read once the texts are complete. They stay alive through the second reading too, so the
  // difference leaves them out.
  long before = residentKiB();
  kube::Informer informer({"insight.orrin.corvex.io", "v1alpha1", "OpaViolation"},
                          std::make_unique<TextListerWatcher>(texts), kube::log::Logger());
  auto [ctx, stop] = kube::WithCancel(kube::Context::Background());
  auto started = std::chrono::steady_clock::now();
  informer.Start(ctx);
  if (!informer.WaitForSync(ctx)) return 1;
  double sync_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  long after = residentKiB();
  double json_mib = bytes / 1048576.0;
  // VmRSS is in KiB and the texts are counted in bytes, hence the two divisors: 10485760 bytes are
  // 10.0 MiB, growth of 20480 KiB is 20.0 MiB, and the ratio prints as 2.00x.
  double rss_mib = (after - before) / 1024.0;
  fmt::print("{} objects, {:.1f} MiB of JSON: resident +{:.1f} MiB ({:.2f}x), synced in {:.0f} ms\n", objects, json_mib,
             rss_mib, rss_mib / json_mib, sync_ms);

  const kube::Store& store = informer.GetStore();
  timed("list all namespaces, shared (no copy, no decode)", [&] { return store.List().size(); });
  timed("list one namespace, shared", [&] { return store.List("team-7").size(); });
  timed("list all and read every object", [&] {
    std::size_t n = 0;
    for (const auto& o : store.List()) n += o->Object()->is_object();
    return n;
  });
  constexpr int kGets = 10000;
  auto get_start = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (int i = 0; i < kGets; ++i) {
    // For i = 4242 the remainder is 42, so the key is team-42 with a name ending in
    // team-42-web-4242. A miss fails the first test below and is not dereferenced; found shows how
    // many keys hit.
    auto o = store.Get(fmt::format("team-{}", i % 200), fmt::format("deployment-apps-v1-team-{}-web-{}", i % 200, i));
    found += o && o->Object(true)->is_object();
  }
  fmt::print("  get and read one object (a point read, kept decoded): {:.2f} us per call ({} found)\n",
             std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - get_start).count() / kGets,
             found);
  stop();
  informer.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return measure(std::stoi(argv[1]));
  for (const char* n : {"10000", "50000"}) {
    char* child_argv[] = {argv[0], const_cast<char*>(n), nullptr};
    pid_t pid = 0;
    // /proc/self/exe names the running binary whatever argv[0] or the working directory is. The
    // size travels as argv[1], which sends the child into measure instead of this loop.
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv, environ) != 0) return 1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal or ending with a non-zero code ends the run before the next size.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
