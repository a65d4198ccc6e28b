// The agent under endless churn, watched for leaks: its resident memory and open descriptors
// are sampled while a churn driver keeps creating, editing and deleting intents, relabelling
// namespaces and rewriting audits. The judgement, after a warm-up (the first quarter of the
// run, at least 30 s) in which caches fill and pools grow: the mean of the last third of
// the samples may exceed the mean of the first third by at most SOAK_MAX_GROWTH (a factor,
// 1.5 by default, generous for the short CI run) for memory, and by at most 16 for
// descriptors. SOAK_SECONDS sets the length (120 by default; scripts/soak runs 1800),
// SOAK_SAMPLE_SECONDS the sampling period (10).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numeric>
#include <thread>

#include "support/cannot_run.h"
#include "support/churn_cluster.h"

namespace rulewarden {
namespace {

using namespace std::chrono_literals;
using kube::testing::ChurnCluster;

double envOr(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

struct Sample {
  int second = 0;
  long rssKiB = 0;
  long fds = 0;
};

Sample sampleOf(pid_t pid, int second) {
  Sample s{second, 0, 0};
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
  }
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(dir)) s.fds += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return s;
}

double mean(const std::vector<Sample>& samples, std::size_t from, std::size_t to, long Sample::*field) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i].*field);
  return sum / static_cast<double>(to - from);
}

TEST(SoakTest, ChurnLeavesMemoryAndDescriptorsFlatAfterWarmUp) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so resident memory grows by design";
#endif
  if (!kube::testing::KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
  const auto length = std::chrono::seconds(static_cast<long>(envOr("SOAK_SECONDS", 120)));
  const auto period = std::chrono::seconds(std::max(1L, static_cast<long>(envOr("SOAK_SAMPLE_SECONDS", 10))));
  const double max_growth = envOr("SOAK_MAX_GROWTH", 1.5);
  const auto warm_up = std::max<std::chrono::seconds>(30s, length / 4);

  ChurnCluster cluster;
  ASSERT_TRUE(cluster.Ready()) << cluster.Error();
  ASSERT_TRUE(cluster.Driver().Prepare()) << cluster.Driver().LastError();
  ASSERT_TRUE(cluster.StartAgent("info")) << (cluster.Agent() ? cluster.Agent()->Log() : "");
  const pid_t pid = cluster.Agent()->Pid();

  std::jthread churn([&](std::stop_token stop) {
    for (int r = 0; !stop.stop_requested(); ++r) {
      EXPECT_TRUE(cluster.Driver().Round(r)) << cluster.Driver().LastError();
      if (r % 10 == 9) {
        EXPECT_TRUE(cluster.Driver().FinalAudit()) << cluster.Driver().LastError();
      }
      std::this_thread::sleep_for(300ms);
    }
  });

  const auto began = std::chrono::steady_clock::now();
  std::vector<Sample> samples;
  std::cout << "[ soak     ] second rss_kib fds" << std::endl;
  for (auto next = began + period; next <= began + length; next += period) {
    std::this_thread::sleep_until(next);
    int second = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(next - began).count());
    Sample s = sampleOf(pid, second);
    ASSERT_GT(s.rssKiB, 0) << "the agent is gone: " << cluster.Agent()->Log();
    std::cout << "[ soak     ] " << s.second << " " << s.rssKiB << " " << s.fds << std::endl;
    if (std::chrono::seconds(second) > warm_up) samples.push_back(s);
  }
  churn.request_stop();
  churn.join();

  ASSERT_GE(samples.size(), 3u) << "too short a run to judge; raise SOAK_SECONDS";
  const std::size_t third = samples.size() / 3;
  const double rss_first = mean(samples, 0, third, &Sample::rssKiB);
  const double rss_last = mean(samples, samples.size() - third, samples.size(), &Sample::rssKiB);
  const double fds_first = mean(samples, 0, third, &Sample::fds);
  const double fds_last = mean(samples, samples.size() - third, samples.size(), &Sample::fds);
  std::cout << "[ soak     ] after warm-up: rss " << rss_first << " -> " << rss_last << " KiB (x"
            << rss_last / rss_first << "), fds " << fds_first << " -> " << fds_last << std::endl;
  RecordProperty("rssGrowth", std::to_string(rss_last / rss_first));
  RecordProperty("fdGrowth", std::to_string(fds_last - fds_first));
  EXPECT_LE(rss_last, rss_first * max_growth);
  EXPECT_LE(fds_last, fds_first + 16);
  cluster.Agent()->Signal(SIGTERM);
  EXPECT_EQ(cluster.Agent()->Wait(), 0) << cluster.Agent()->Log();
}

}  // namespace
}  // namespace rulewarden
