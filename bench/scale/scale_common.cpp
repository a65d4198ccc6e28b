/*
 * Runs the simulated cluster and the agent for the scenarios and turns what kube-sim counted into
 * table rows. A scenario builds a Cluster, checks Ready, starts the agent and measures latency,
 * then wraps each stretch of work in a Phase whose Finish yields the Row for printRow. The request
 * counts live in kube-sim and are shared: startAgent reads them, and each new Phase clears them,
 * so phases on one cluster must follow one another.
 */
#include "scale/scale_common.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace bench::scale {

long envOr(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  // atol stops at the first character that is no digit, so "20x" gives 20, while "abc", "0" and
  // "-5" all end in the fallback. A variable can therefore not be set to 0 explicitly.
  const long parsed = std::atol(value);
  return parsed > 0 ? parsed : fallback;
}

// Failures are kept in error_ instead of thrown, and each early return leaves client_ and admin_
// null. Callers must see Ready() return true before they use Client() or Admin(), which
// dereference those pointers.
Cluster::Cluster() : sim_({"--gatekeeper", "--crds", std::string(RULEWARDEN_SOURCE_DIR) + "/deploy/crds"}) {
  if (!sim_.Ready()) {
    error_ = "kube-sim: " + sim_.Error();
    return;
  }
  auto config = sim_.RestConfig();
  if (!config) {
    error_ = "connection settings: " + config.error().Message();
    return;
  }
  config_ = *config;
  // Set before any client is made, so that the clients CreateAll builds from config_ carry it too.
  config_.user_agent = "scale-bench";
  auto client = kube::NewDirectClient(config_);
  if (!client) {
    error_ = "client: " + client.error().Message();
    return;
  }
  client_ = *client;
  admin_ = std::make_unique<SimAdmin>(*client_);
  if (auto s = createAgentNamespace(kube::Context::Background(), *client_); !s) error_ = s.error().Message();
}

bool Cluster::CreateAll(std::vector<kube::Json>& objects, int threads) {
  // The shared counter hands each index to exactly one worker, so no two threads touch the same
  // object and the vector needs no lock.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  {
    // The jthreads join when this block ends, so failed is read only after every worker has
    // stopped.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        auto client = kube::NewDirectClient(config_);
        if (!client) return void(failed = true);
        const auto ctx = kube::Context::Background();
        // After a failure the other workers finish the object they are on and then stop, so an
        // unknown part of the list may have been created when false is returned.
        for (std::size_t i = next++; i < objects.size() && !failed; i = next++) {
          if (auto s = (*client)->Create(ctx, objects[i]); !s) {
            fmt::print(stderr, "{}: create {}: {}\n", kProgram, kube::GetName(objects[i]), s.error().Message());
            failed = true;
          }
        }
      });
    }
  }
  return !failed;
}

bool startAgent(Cluster& cluster, std::unique_ptr<AgentProcess>& agent, const std::string& log_name,
                const std::vector<std::string>& watched) {
  agent = std::make_unique<AgentProcess>(cluster.KubeconfigPath(), std::string(RULEWARDEN_BINARY_DIR) + "/" + log_name);
  if (!agent->Started()) return false;
  const bool watching = eventually(
      [&] {
        for (const auto& resource : watched) {
          // The counts run since the last reset. A second agent on the same cluster needs a reset
          // before this call, or the lists served to the first one would satisfy the check at
          // once.
          if (cluster.Admin().Count("list " + resource) == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100));
  if (!watching) {
    // On a timeout the requests that were served show how far the agent got.
    for (const auto& [key, n] : cluster.Admin().Counts()) fmt::print(stderr, "  served: {} {}\n", n, key);
  }
  return watching;
}

RequestTotals totalsOf(const std::map<std::string, long>& counts) {
  RequestTotals totals;
  for (const auto& [key, n] : counts) {
    const std::string verb = key.substr(0, key.find(' '));
    if (verb == "create" || verb == "update" || verb == "patch" || verb == "delete" || verb == "deletecollection") {
      totals.writes += n;
    } else if (verb == "get" || verb == "list") {
      totals.reads += n;
    } else if (verb == "watch") {
      totals.watches += n;
    } else {
      totals.other += n;
    }
  }
  return totals;
}

Phase::Phase(Cluster& cluster, const AgentProcess& agent) : cluster_(cluster), agent_(agent) {
  // The counts are cleared before the clock and the CPU baseline are taken, so the reset's own
  // round trip is not part of the wall time.
  cluster_.Admin().Reset();
  start_ = Clock::now();
  cpu0_ = agent_.CpuSeconds();
}

std::map<std::string, long> Phase::AgentCounts() {
  std::map<std::string, long> counts = cluster_.Admin().Counts();
  for (const auto& [key, n] : own_) {
    // With 505 creates served and 500 declared, 5 remain for the agent. Keys that come to zero are
    // dropped so that the bench's own requests leave no empty lines in the row.
    counts[key] -= n;
    if (counts[key] == 0) counts.erase(key);
  }
  return counts;
}

Row Phase::Finish(std::string scenario, std::string phase, const Latency& latency, long min_writes,
                  std::chrono::duration<double> settle) {
  Row row{.scenario = std::move(scenario), .phase = std::move(phase)};
  // The order matters: wall and CPU time are taken before the sleep, so settling does not lengthen
  // the phase, and the counts after it, so late requests are included.
  row.wall_s = WallSeconds();
  row.cpu_s = CpuSeconds();
  std::this_thread::sleep_for(settle);
  row.counts = AgentCounts();
  row.min_writes = min_writes;
  row.latency = latency;
  row.peak_rss_mib = static_cast<double>(agent_.PeakResidentKiB()) / 1024;
  return row;
}

Latency measureLatency(Cluster& cluster) {
  // These probes send requests that no Phase declares as the bench's own, so the call belongs
  // before a Phase starts.
  return {.get_ms = medianGetMillis(cluster.Client(), {"", "v1", "Namespace"}, {"", kAgentNamespace}),
          .create_ms = medianCreateMillis(cluster.Client())};
}

namespace {

// The counts with every constraint kind under one line: a storm makes hundreds of kinds.
std::map<std::string, long> constraintKindsMerged(const std::map<std::string, long>& counts) {
  constexpr std::string_view kGroup = ".constraints.gatekeeper.sh";
  std::map<std::string, long> merged;
  for (const auto& [key, n] : counts) {
    const auto space = key.find(' ');
    const auto group = key.find(kGroup);
    if (space == std::string::npos || group == std::string::npos || group < space) {
      merged[key] += n;
      continue;
    }
    // Only the kind between the verb and the group is replaced, so verbs stay apart and a trailing
    // "/status" is kept. Keys of other resources go through unchanged.
    merged[key.substr(0, space + 1) + "<kind>" + key.substr(group)] += n;
  }
  return merged;
}

}  // namespace

void printRow(const Row& row) {
  const RequestTotals totals = totalsOf(row.counts);
  // Each controller reconciles one request at a time, and one reconcile writes one object
  // after the other: the agent's writes go out one at a time.
  constexpr int kConcurrency = 1;
  auto ratio = [&](double per_write_ms) {
    // The floor is the time the minimum writes take one after another: 1500 writes at 2 ms are 3
    // s, so a wall time of 4.5 s prints as 1.50. A floor of zero prints "-" and avoids the
    // division.
    const double floor_s = static_cast<double>(row.min_writes) * per_write_ms / 1e3 / kConcurrency;
    return floor_s > 0 ? fmt::format("{:.2f}", row.wall_s / floor_s) : std::string("-");
  };
  fmt::print(
      "  [{} / {}] wall {:.2f} s, agent CPU {:.2f} s, peak RSS {:.1f} MiB; writes {} (minimum {}), reads {}, "
      "watches opened {}; kube-sim GET {:.2f} ms, create {:.2f} ms\n",
      row.scenario, row.phase, row.wall_s, row.cpu_s, row.peak_rss_mib, totals.writes, row.min_writes, totals.reads,
      totals.watches, row.latency.get_ms, row.latency.create_ms);
  for (const auto& [key, n] : constraintKindsMerged(row.counts)) fmt::print("    {:>7}  {}\n", n, key);
  // The fields are tab-separated and read by position, so their order is part of the format.
  // Requests of other verbs are added to the watches column here, unlike in the line for people
  // above.
  fmt::print("ROW\t{}\t{}\t{:.2f}\t{}\t{}\t{}/{}\t{}\t{}\t{:.2f}\t{:.1f}\t{:.2f}/{:.2f}\t{}\n", row.scenario, row.phase,
             row.wall_s, ratio(row.latency.get_ms), ratio(row.latency.create_ms), totals.writes, row.min_writes,
             totals.reads, totals.watches + totals.other, row.cpu_s, row.peak_rss_mib, row.latency.get_ms,
             row.latency.create_ms, row.notes);
  std::fflush(stdout);
}

}  // namespace bench::scale
