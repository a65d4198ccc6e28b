#include <gtest/gtest.h>
#include <httplib.h>

#include "http_exchange.h"

// Boolean options as the API server's parameter codec reads them: clients spell true in
// more ways than Go's ParseBool takes (Python's client sends "True" and would have its
// force or watch dropped).

namespace kube::sim {
namespace {

TEST(OptionFlagTest, OnlyZeroAndFalseAreFalse) {
  struct Case {
    const char* value;
    bool want;
  };
  for (const Case& c : {Case{"true", true}, Case{"True", true}, Case{"1", true}, Case{"yes", true}, Case{"", true},
                        Case{"false", false}, Case{"False", false}, Case{"FALSE", false}, Case{"0", false}}) {
    httplib::Request req;
    req.params.emplace("force", c.value);
    EXPECT_EQ(OptionFlag(req, "force"), c.want) << "force=" << c.value;
  }
  EXPECT_FALSE(OptionFlag(httplib::Request{}, "force")) << "absent";
}

}  // namespace
}  // namespace kube::sim
