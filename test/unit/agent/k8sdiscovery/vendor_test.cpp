/*
 * Runs NewVendor against live HTTP endpoints and reads the resulting record back through
 * GetCloudProvider and GetServerVersion. Two kinds of server stand behind the tests: a kube-sim
 * process reached through its kubeconfig, and an HTTPS server whose /version, /api and /apis
 * handlers are scripted in the test. Success paths compare the provider and the version; failure
 * paths compare the whole error message and check that the kind of the underlying error does not
 * show through. A test asks whether kube-sim is available before it starts one.
 */
#include "k8sdiscovery/vendor.h"

#include <gtest/gtest.h>

#include "kube/client/config_lookup.h"
#include "support/cannot_run.h"
#include "support/https_test_server.h"
#include "support/kube_sim_process.h"

namespace rulewarden::k8sdiscovery {
namespace {

using kube::testing::HttpsTestServer;
using kube::testing::KubeSimProcess;
using kube::testing::TlsMaterial;

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. If
// loading fails, the failure is recorded and the caller gets an empty config, which has no host
// and so makes NewVendor fail too.
kube::RestConfig simConfig(const KubeSimProcess& sim) {
  kube::ConfigSources sources;
  sources.kubeconfig_flag = sim.KubeconfigPath();
  auto config = kube::LoadRestConfig(sources);
  EXPECT_TRUE(config) << config.error().Message();
  return config ? *config : kube::RestConfig{};
}

// The group name has to match as a whole. In the last row "project.openshift.io" shares only the
// domain and "authorization.openshift.io.example" only the beginning, so the answer stays
// CLOUD_PROVIDER_OTHER.
TEST(VendorTest, DetectsOpenShiftByItsAuthorizationGroupInAnyLetterCase) {
  if (!KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
  struct Case {
    std::vector<std::string> args;
    CloudProvider expected;
  } cases[] = {
      {{"--version", "v1.27.4"}, CLOUD_PROVIDER_OTHER},
      {{"--api-group", "authorization.openshift.io/v1"}, CLOUD_PROVIDER_OPENSHIFT},
      {{"--api-group", "Authorization.OpenShift.IO/v1"}, CLOUD_PROVIDER_OPENSHIFT},
      // With a long s (U+017F), which folds onto "s".
      {{"--api-group", "apps.example/v1", "--api-group", "AUTHORIZATION.OPEN\xC5\xBFHIFT.IO/v1"},
       CLOUD_PROVIDER_OPENSHIFT},
      {{"--api-group", "project.openshift.io/v1", "--api-group", "authorization.openshift.io.example/v1"},
       CLOUD_PROVIDER_OTHER},
  };
  for (const auto& c : cases) {
    KubeSimProcess sim(c.args);
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    kube::RestConfig config = simConfig(sim);
    auto vendor = NewVendor(kube::Context::Background(), &config);
    ASSERT_TRUE(vendor) << vendor.error().Message();
    // The last argument is printed to tell which row failed, since the rows have no names.
    EXPECT_EQ(GetCloudProvider(vendor->get()), c.expected) << c.args.back();
    ASSERT_NE(GetServerVersion(vendor->get()), nullptr);
    // Only the first row sets a version, so the other rows check no more than that one was
    // recorded.
    if (c.args.front() == "--version") {
      EXPECT_EQ(GetServerVersion(vendor->get())->git_version, "v1.27.4");
      EXPECT_EQ(GetServerVersion(vendor->get())->minor, "27");
    }
  }
}

TEST(VendorTest, AccessorsAreSafeOnAnAbsentRecord) {
  EXPECT_EQ(GetCloudProvider(nullptr), CLOUD_PROVIDER_NONE);
  EXPECT_EQ(GetServerVersion(nullptr), nullptr);
  auto vendor = NewVendor(kube::Context::Background(), nullptr);
  ASSERT_FALSE(vendor);
  EXPECT_EQ(vendor.error().Message(), "config is nil");
}

TEST(VendorTest, ReportsDiscoveryClientAndVersionFailuresWithTheCauseTextOnly) {
  // A default config has no host, so the client is refused before any request is made. This half
  // needs no server and therefore runs ahead of the kube-sim check.
  kube::RestConfig no_host;
  auto no_client = NewVendor(kube::Context::Background(), &no_host);
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().Message(),
            "failed to get discovery client for config: host must be a URL or a host:port pair");
  // The wrapped error must not be classifiable as Invalid; only its text is passed on.
  EXPECT_FALSE(no_client.error().Is(kube::ErrorKind::Invalid));

  if (!KubeSimProcess::Available()) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
  KubeSimProcess sim;
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  kube::RestConfig config = simConfig(sim);
  auto admin = kube::RestClient::New(config);
  ASSERT_TRUE(admin) << admin.error().Message();
  kube::RestRequest fault;
  fault.method = "POST";
  fault.path = "/sim/faults";
  // The first request NewVendor makes is the version.
  fault.body = R"({"verb":"get","code":503,"message":"version is down"})";
  // The fault matches the verb "get" and is installed by a POST through a separate client, so it
  // is in place before NewVendor sends its first request.
  ASSERT_TRUE((*admin)->DoJson(kube::Context::Background(), fault));
  auto failed = NewVendor(kube::Context::Background(), &config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get server version: version is down");
  EXPECT_FALSE(failed.error().Is(kube::ErrorKind::ServiceUnavailable));
  EXPECT_EQ(failed.error().Cause(), nullptr);
}

// A server scripted beyond what kube-sim offers: a group list that fails after the version
// succeeded (kube-sim's faults cannot tell /version from /api and /apis apart).
TEST(VendorTest, FoldsUnicodeCaseAndReportsAFailingGroupListWithTheCauseTextOnly) {
  static const TlsMaterial tls;
  HttpsTestServer server(tls);
  // Atomic because the handlers read it on the server's threads while the test body writes it.
  std::atomic<bool> fail_groups{false};
  server.server().Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"major":"1","minor":"30","gitVersion":"v1.30.2"})", "application/json");
  });
  server.server().Get("/api", [&](const httplib::Request&, httplib::Response& res) {
    // Both group endpoints fail, with different texts. The message expected below carries "groups
    // are down" from /apis, not "no core" from /api, so the 404 on the core list is not what gets
    // reported.
    if (fail_groups) {
      res.status = 404;
      res.set_content(R"({"kind":"Status","reason":"NotFound","message":"no core","code":404})", "application/json");
      return;
    }
    res.set_content(R"({"versions":["v1"]})", "application/json");
  });
  server.server().Get("/apis", [&](const httplib::Request&, httplib::Response& res) {
    if (fail_groups) {
      res.status = 503;
      res.set_content(R"({"kind":"Status","reason":"ServiceUnavailable","message":"groups are down","code":503})",
                      "application/json");
      return;
    }
    // "authorization.openshift.io" with a long s (U+017F), which folds onto "s".
    res.set_content("{\"groups\":[{\"name\":\"apps\"},{\"name\":\"AUTHORIZATION.OPEN\xC5\xBFHIFT.IO\"}]}",
                    "application/json");
  });
  server.Start();
  kube::RestConfig config;
  config.host = server.url();
  // The server's certificate comes from the test's own CA, which the client has to be given to
  // accept the connection.
  config.ca_data = tls.ca.cert_pem;
  auto vendor = NewVendor(kube::Context::Background(), &config);
  ASSERT_TRUE(vendor) << vendor.error().Message();
  EXPECT_EQ(GetCloudProvider(vendor->get()), CLOUD_PROVIDER_OPENSHIFT);
  EXPECT_EQ(GetServerVersion(vendor->get())->git_version, "v1.30.2");

  // The handlers captured the flag by reference, so the running server changes its answers from
  // here on. /version still succeeds, which lets the second NewVendor reach the group list.
  fail_groups = true;
  auto failed = NewVendor(kube::Context::Background(), &config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to get api groups from server: groups are down");
  EXPECT_FALSE(failed.error().Is(kube::ErrorKind::ServiceUnavailable));  // text only, no cause
}

}  // namespace
}  // namespace rulewarden::k8sdiscovery
