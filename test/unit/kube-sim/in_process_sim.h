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
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start().has_value());
    auto a = server_->Address();
    auto colon = a.rfind(':');
    cli_ = std::make_unique<httplib::Client>(a.substr(0, colon), std::stoi(a.substr(colon + 1)));
  }

  // POSTs a JSON body that must be created (201); the object as the server returned it.
  Json create(const std::string& path, const std::string& body) {
    auto r = cli_->Post(path, body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 201) << r->body;
    return Json::parse(r->body, nullptr, false);
  }

  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<httplib::Client> cli_;
};

}  // namespace kube::sim
