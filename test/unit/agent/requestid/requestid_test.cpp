#include "requestid/requestid.h"

#include <gtest/gtest.h>

namespace rulewarden::requestid {
namespace {

TEST(RequestIdTest, AddThenExtract) {
  auto base = kube::Context::Background();
  EXPECT_EQ(Extract(base), "");
  auto ctx = Add(base, "req-1");
  EXPECT_EQ(Extract(ctx), "req-1");
  EXPECT_EQ(Extract(base), "");  // the parent is untouched
  // Derived contexts carry it on; a later Add shadows it.
  auto [child, cancel] = kube::WithCancel(ctx);
  EXPECT_EQ(Extract(child), "req-1");
  EXPECT_EQ(Extract(Add(child, "req-2")), "req-2");
  cancel();
}

TEST(RequestIdTest, AValueOfAnotherTypeReadsAsEmpty) {
  auto ctx = kube::WithValue(kube::Context::Background(), "requestId", 42);
  EXPECT_EQ(Extract(ctx), "");
}

}  // namespace
}  // namespace rulewarden::requestid
