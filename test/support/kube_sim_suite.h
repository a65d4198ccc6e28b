#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cannot_run.h"
#include "support/kube_sim_process.h"

namespace kube::testing {

// A test suite that shares one kube-sim process (start-up is the slow part) and gives each
// test a direct client to it. `Suite` may define `static std::vector<std::string> SimArgs()`
// for kube-sim's options; a suite whose SetUp adds to this one calls it first and stops when
// it skipped or failed.
template <class Suite>
class KubeSimSuite : public ::testing::Test {
 protected:
  static std::vector<std::string> SimArgs() { return {}; }

  static void SetUpTestSuite() {
    if (KubeSimProcess::Available()) sim_ = std::make_unique<KubeSimProcess>(Suite::SimArgs());
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    if (!sim_) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
    ASSERT_TRUE(sim_->Ready()) << sim_->Error();
    auto client = sim_->Client();
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }
  bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }

  static inline std::unique_ptr<KubeSimProcess> sim_;
  std::shared_ptr<kube::DirectClient> client_;
};

}  // namespace kube::testing
