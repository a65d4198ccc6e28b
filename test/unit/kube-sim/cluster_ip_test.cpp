/*
 * Creates, updates and deletes Services over HTTP and reads the addresses from the answers.
 * created() is post() plus the demand for a 201, so tests that expect a refusal call post()
 * directly. Whether an address is free is tested from outside, by asking for it by name in another
 * Service: the create succeeds only if nobody holds it. The order of creates and deletes within a
 * test therefore carries its meaning.
 */
#include "api_server.h"
#include "cluster_ip_allocator.h"
#include "in_process_sim.h"

#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

// Services' cluster IPs over HTTP: allocated from the service range, never twice, kept
// across updates that leave them out, and free again once their Service is gone.

namespace kube::sim {
namespace {

class ClusterIPTest : public InProcessSimTest {
 protected:
  // `extraSpec` is raw JSON placed before "ports" and must end in its own comma, as in
  // `"clusterIP":"None",`. The raw result is returned so that a caller can check a refusal.
  httplib::Result post(const std::string& name, const std::string& extraSpec = "") {
    return cli_->Post(kServices,
                      R"({"metadata":{"name":")" + name + R"("},"spec":{)" + extraSpec + R"("ports":[{"port":80}]}})",
                      "application/json");
  }
  Json created(const std::string& name, const std::string& extraSpec = "") {
    auto r = post(name, extraSpec);
    EXPECT_EQ(r->status, 201) << r->body;
    return Json::parse(r->body);
  }

  static constexpr const char* kServices = "/api/v1/namespaces/default/services";
};

// False for text that does not parse as an IPv4 address, such as "None".
bool inServiceRange(const std::string& ip) {
  auto v = ClusterIPAllocator::ParseIPv4(ip);
  const std::uint32_t base = *ClusterIPAllocator::ParseIPv4("10.96.0.0");
  return v && *v > base && *v < base + (1u << 20) - 1;
}

TEST_F(ClusterIPTest, AllocatedAddressesAreUniqueAndInRange) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Json s = created("s" + std::to_string(i));
    const std::string ip = s["spec"]["clusterIP"];
    EXPECT_TRUE(inServiceRange(ip)) << ip;
    // insert() returns false in `second` when the address is already in the set.
    EXPECT_TRUE(seen.insert(ip).second) << ip << " handed out twice";
    EXPECT_EQ(s["spec"]["clusterIPs"], Json::array({ip}));
    EXPECT_EQ(s["spec"]["ipFamilies"], Json::array({"IPv4"}));
    EXPECT_EQ(s["spec"]["ipFamilyPolicy"], "SingleStack");
  }
}

TEST_F(ClusterIPTest, HeadlessStaysNone) {
  // With a selector the family policy is SingleStack; the Service without one below differs in
  // that field.
  Json withSelector = created("h1", R"("clusterIP":"None","selector":{"app":"db"},)");
  EXPECT_EQ(withSelector["spec"]["clusterIP"], "None");
  EXPECT_EQ(withSelector["spec"]["clusterIPs"], Json::array({"None"}));
  EXPECT_EQ(withSelector["spec"]["ipFamilyPolicy"], "SingleStack");
  Json without = created("h2", R"("clusterIP":"None",)");
  EXPECT_EQ(without["spec"]["clusterIPs"], Json::array({"None"}));
  EXPECT_EQ(without["spec"]["ipFamilyPolicy"], "RequireDualStack") << "no selector: endpoints of any family";

  // An update that leaves clusterIP out keeps it headless.
  without["spec"].erase("clusterIP");
  // Both fields go, so nothing in the body says "None" any more and the value can only come from
  // the stored Service.
  without["spec"].erase("clusterIPs");
  auto r = cli_->Put(std::string(kServices) + "/h2", without.dump(), "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body)["spec"]["clusterIP"], "None");
}

TEST_F(ClusterIPTest, AChosenAddressIsCheckedAndFreedOnDelete) {
  created("a", R"("clusterIP":"10.96.0.10",)");
  struct Case {
    std::string ip, message;
  };
  const std::vector<Case> refused{
      {"10.96.0.10", R"(Service "b" is invalid: spec.clusterIPs: Invalid value: []string{"10.96.0.10"}: failed to )"
                     R"(allocate IP 10.96.0.10: provided IP is already allocated)"},
      {"192.168.0.1", R"(Service "b" is invalid: spec.clusterIPs: Invalid value: []string{"192.168.0.1"}: failed to )"
                      R"(allocate IP 192.168.0.1: the provided IP (192.168.0.1) is not in the valid range. The range )"
                      R"(of valid IPs is 10.96.0.0/12)"},
      {"not-an-ip", R"(Service "b" is invalid: spec.clusterIPs[0]: Invalid value: "not-an-ip": must be a valid IP )"
                    R"(address, (e.g. 10.9.8.7 or 2001:db8::ffff))"},
  };
  // The name "b" stays free through these refusals and the dry run, and the last create in the
  // test depends on that.
  for (const auto& c : refused) {
    auto r = post("b", R"("clusterIP":")" + c.ip + R"(",)");
    EXPECT_EQ(r->status, 422) << r->body;
    EXPECT_EQ(Json::parse(r->body)["message"], c.message);
  }
  // A dry run shows an address without taking it.
  auto dry = cli_->Post(std::string(kServices) + "?dryRun=All",
                        R"({"metadata":{"name":"b"},"spec":{"clusterIP":"10.96.0.11","ports":[{"port":80}]}})",
                        "application/json");
  EXPECT_EQ(dry->status, 201) << dry->body;
  // Asks for the address the dry run showed. Had that run taken it, this would be refused as
  // already allocated.
  created("c", R"("clusterIP":"10.96.0.11",)");

  ASSERT_EQ(cli_->Delete(std::string(kServices) + "/a")->status, 200);
  // The address was refused to "b" while "a" existed, so its success here comes from the delete.
  EXPECT_EQ(created("b", R"("clusterIP":"10.96.0.10",)")["spec"]["clusterIP"], "10.96.0.10");
}

TEST_F(ClusterIPTest, UpdatesKeepTheAddressAndMayNotChangeIt) {
  Json s = created("s");
  const std::string ip = s["spec"]["clusterIP"];
  const std::string path = std::string(kServices) + "/s";
  // kubectl replace of a manifest without addresses.
  s["spec"].erase("clusterIP");
  // The address is erased from both fields, so the update has to carry it over from the stored
  // Service.
  s["spec"].erase("clusterIPs");
  s["spec"]["ports"][0]["port"] = 8080;
  auto r = cli_->Put(path, s.dump(), "application/json");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Json::parse(r->body)["spec"]["clusterIP"], ip);

  // The next update starts from the answer to the last one, since that write moved the object on.
  s = Json::parse(r->body);
  s["spec"]["clusterIP"] = "10.96.0.20";
  // Both fields are changed alike, so the new address is the one thing to object to and not a
  // disagreement between the two.
  s["spec"]["clusterIPs"] = Json::array({"10.96.0.20"});
  auto changed = cli_->Put(path, s.dump(), "application/json");
  EXPECT_EQ(changed->status, 422) << changed->body;
  EXPECT_EQ(
      Json::parse(changed->body)["message"],
      R"(Service "s" is invalid: spec.clusterIPs[0]: Invalid value: []string{"10.96.0.20"}: may not change once set)");

  // Turned ExternalName, it gives its address back.
  auto ext = cli_->Patch(path, R"({"spec":{"type":"ExternalName","externalName":"example.com","ports":null}})",
                         "application/merge-patch+json");
  // In a merge patch null removes a key, so the patch also dropped the ports.
  ASSERT_EQ(ext->status, 200) << ext->body;
  Json spec = Json::parse(ext->body)["spec"];
  EXPECT_FALSE(spec.contains("clusterIP")) << spec;
  EXPECT_FALSE(spec.contains("ipFamilies")) << spec;
  // "s" still exists at this point, so "t" can get the address only because the change of type
  // released it.
  EXPECT_EQ(created("t", R"("clusterIP":")" + ip + R"(",)")["spec"]["clusterIP"], ip);
}

}  // namespace
}  // namespace kube::sim
