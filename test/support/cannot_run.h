#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace kube::testing {

// Whether the tests run under CI (CI=true in the environment), where every test must run.
inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// Whether a program of that name is on the PATH.
inline bool Installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace kube::testing

// Ends a test that cannot run here, from a test body or SetUp: a skip on a developer's
// machine, a failure under CI, where a missing tool means a broken runner and a skip would
// let the test pass unseen.
#define SKIP_OR_FAIL_UNDER_CI(why)                                                                            \
  do {                                                                                                        \
    if (::kube::testing::UnderCI()) GTEST_FAIL() << (why) << " (under CI=true a test that cannot run fails)"; \
    GTEST_SKIP() << (why);                                                                                    \
  } while (false)
