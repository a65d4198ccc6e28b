/*
 * Checks which source a REST config is loaded from and what a failed lookup reports. The fixture
 * writes the files of the chosen sources into a temporary folder and returns a ConfigSources,
 * which the tests pass to LoadRestConfig or InClusterRestConfig. Each kubeconfig names its own
 * server, so the host of the result tells which source won.
 */
#include "kube/client/config_lookup.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kube {
namespace {

using testing::TempDir;

std::string kubeconfigFor(const std::string& server) {
  return "current-context: c\nclusters:\n- name: k\n  cluster: {server: '" + server +
         "'}\ncontexts:\n- name: c\n  context: {cluster: k}\n";
}

// Each source a lookup can use, laid out under one folder, so the table below only says
// which of them are switched on.
class ConfigLookupTest : public ::testing::Test {
 protected:
  ConfigSources sources(bool flag, bool env, bool in_cluster, bool home) {
    ConfigSources s;
    if (flag) s.kubeconfig_flag = dir_.Write("flag/config", kubeconfigFor("https://flag"));
    if (env) {
      // The first entry of the list names a file that is never written, so the env cases also
      // require a missing entry to be passed over for the next one.
      s.kubeconfig_env = dir_.Path("absent") + ":" + dir_.Write("env/config", kubeconfigFor("https://env"));
    }
    if (in_cluster) {
      s.service_host = "fd00::1";
      s.service_port = "443";
    }
    // Written whether or not in_cluster is set, so only the service host and port switch that
    // source on.
    s.service_account_dir = dir_.path() + "/sa";
    dir_.Write("sa/token", "sa-token\n");
    dir_.Write("sa/ca.crt", "SA CA");
    s.home_dir = dir_.Path("home");
    if (home) dir_.Write("home/.kube/config", kubeconfigFor("https://home"));
    return s;
  }

  TempDir dir_;
};

TEST_F(ConfigLookupTest, PrecedenceFlagThenInClusterWhenNoKubeconfigEnvThenFiles) {
  struct Case {
    bool flag, env, in_cluster, home;
    std::string host;
  } cases[] = {
      {true, true, true, true, "https://flag"},    {false, false, true, true, "https://[fd00::1]:443"},
      {false, true, true, true, "https://env"},  // KUBECONFIG set: in-cluster is not tried
      {false, false, false, true, "https://home"}, {false, true, false, true, "https://env"},
  };
  for (const auto& c : cases) {
    auto config = LoadRestConfig(sources(c.flag, c.env, c.in_cluster, c.home));
    ASSERT_TRUE(config) << c.host << ": " << config.error().Message();
    EXPECT_EQ(config->host, c.host);
  }
}

TEST_F(ConfigLookupTest, InClusterUsesServiceAccountFilesAndRereadableToken) {
  auto config = LoadRestConfig(sources(false, false, true, false));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ca_data, "SA CA");
  // The file's trailing newline is still present in this copy.
  EXPECT_EQ(config->bearer_token, "sa-token\n");
  EXPECT_EQ(config->bearer_token_file, dir_.path() + "/sa/token");
}

TEST_F(ConfigLookupTest, FailuresSayWhy) {
  auto s = sources(false, false, false, false);
  auto nothing = LoadRestConfig(s);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "invalid configuration: no configuration has been provided");

  s.kubeconfig_flag = dir_.Path("no-such-file");
  auto missing_flag = LoadRestConfig(s);
  ASSERT_FALSE(missing_flag);
  EXPECT_NE(missing_flag.error().Message().find("no-such-file"), std::string::npos);

  auto in_cluster = InClusterRestConfig(sources(false, false, false, false));
  ASSERT_FALSE(in_cluster);
  EXPECT_NE(in_cluster.error().Message().find("KUBERNETES_SERVICE_HOST"), std::string::npos);
}

}  // namespace
}  // namespace kube
