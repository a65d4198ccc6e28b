#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "api_server.h"

namespace kube::sim {

// A kube-sim served over plain HTTP inside the test process, with a client of it: for the
// suites that check what a client reads back over the wire.
class InProcessSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimOptions o;
    o.insecureHttp = true;
    auto s = ApiServer::Create(o);
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start().has_value());
    auto a = server_->Address();
    auto colon = a.rfind(':');
    cli_ = std::make_unique<httplib::Client>(a.substr(0, colon), std::stoi(a.substr(colon + 1)));
  }

  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<httplib::Client> cli_;
};

}  // namespace kube::sim
