#include "clustermetadata/pod_namespace.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace rulewarden::clustermetadata {
namespace {

using kube::testing::TempDir;

TEST(PodNamespaceTest, EnvironmentFirstThenTheFileExactlyAsRead) {
  TempDir dir;
  std::string file = dir.Write("namespace", "agents\n");
  struct Case {
    std::string env;
    std::string expected;
  } cases[] = {
      {"from-env", "from-env"}, {"", "agents\n"},  // empty counts as unset; the line end stays part of the name
  };
  for (const auto& c : cases) {
    auto ns = GetPodNamespace(PodNamespaceSources{c.env, file});
    ASSERT_TRUE(ns) << ns.error().Message();
    EXPECT_EQ(*ns, c.expected);
  }
  dir.Write("namespace", " agents ");
  EXPECT_EQ(GetPodNamespace(PodNamespaceSources{"", file}).value_or("?"), " agents ");
}

TEST(PodNamespaceTest, FileErrorsCarryTheirStepAndKeepTheCause) {
  TempDir dir;
  std::string plain_file = dir.Write("plain", "x");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.Path("missing"), "not running in-cluster, please set environment variable 'POD_NAMESPACE': stat " +
                                dir.Path("missing") + ": No such file or directory"},
      {plain_file + "/namespace", "check namespace file: stat " + plain_file + "/namespace: Not a directory"},
      {dir.path(), "read namespace file: read " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto ns = GetPodNamespace(PodNamespaceSources{"", c.path});
    ASSERT_FALSE(ns) << c.path;
    EXPECT_EQ(ns.error().Message(), c.message);
    ASSERT_NE(ns.error().Cause(), nullptr);
    // A missing file is no missing API object.
    EXPECT_FALSE(kube::IsNotFound(ns.error()));
  }
}

TEST(PodNamespaceTest, DefaultsReadThePodNamespaceVariableAndTheServiceAccountFile) {
  EXPECT_EQ(PodNamespaceSources{}.namespace_file, "/var/run/secrets/kubernetes.io/serviceaccount/namespace");
  ASSERT_EQ(::setenv("POD_NAMESPACE", "from-process", 1), 0);
  EXPECT_EQ(GetPodNamespace().value_or("?"), "from-process");
  ASSERT_EQ(::setenv("POD_NAMESPACE", "", 1), 0);
  // A variable that is set but empty arrives as an empty string, the same value that sends
  // GetPodNamespace to the file.
  EXPECT_EQ(PodNamespaceSources::FromProcess().pod_namespace_env, "");
  ::unsetenv("POD_NAMESPACE");
}

}  // namespace
}  // namespace rulewarden::clustermetadata
