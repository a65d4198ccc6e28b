/*
 * Exercises node ports both through Service requests to the simulator and directly on the
 * allocator. The fixture sends Service specs as JSON text and reads the ports back from the
 * replies. A port that is held or free cannot be seen directly over HTTP, so the tests show it by
 * asking for the same number in another Service: 201 means it was free and 422 that it was taken.
 * Each test therefore depends on which Services its earlier steps have created, changed or
 * deleted. The last test drives a small range to exhaustion, which the HTTP tests do not attempt.
 */
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "in_process_sim.h"
#include "node_port_allocator.h"

// Services' node ports over HTTP: allocated from 30000-32767 for NodePort and LoadBalancer
// Services, never twice, kept across updates that leave them out, and free again once
// their Service is gone or no longer needs them.

namespace kube::sim {
namespace {

class NodePortTest : public InProcessSimTest {
 protected:
  // The spec is raw JSON text and is pasted in as it stands. The query must bring its own question
  // mark, as in ?dryRun=All. The raw result is returned so that refused requests can be checked
  // too.
  httplib::Result post(const std::string& name, const std::string& spec, const std::string& query = "") {
    return cli_->Post(std::string(kServices) + query, R"({"metadata":{"name":")" + name + R"("},"spec":)" + spec + "}",
                      "application/json");
  }
  // For requests that must succeed. Another status marks the test as failed but does not stop it,
  // and the caller then gets an empty object.
  Json created(const std::string& name, const std::string& spec) {
    auto r = post(name, spec);
    EXPECT_EQ(r->status, 201) << r->body;
    return r->status == 201 ? Json::parse(r->body) : Json::object();
  }
  // Replaces the whole Service. The body is returned for refusals as well, where it is a Status
  // whose message the caller can compare.
  Json put(const std::string& name, const Json& svc, int want = 200) {
    auto r = cli_->Put(std::string(kServices) + "/" + name, svc.dump(), "application/json");
    EXPECT_EQ(r->status, want) << r->body;
    return Json::parse(r->body);
  }
  // Gives 0 when the port has no nodePort, so callers compare with 0 to tell whether one was
  // allocated.
  static std::int64_t nodePort(const Json& svc, std::size_t i) {
    return svc["spec"]["ports"][i].value("nodePort", std::int64_t{0});
  }

  static constexpr const char* kServices = "/api/v1/namespaces/default/services";
};

// Creates 60 Services with two ports each, so 120 distinct node ports have to come back. The lower
// bound is 30000 + 86 = 30086, far from exhausted by that number.
TEST_F(NodePortTest, EveryPortGetsItsOwnFromAboveTheBandKeptForChosenPorts) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 60; ++i) {
    Json s = created("s" + std::to_string(i), R"({"type":"NodePort","ports":[{"name":"a","port":80},
                                               {"name":"b","port":443}]})");
    for (std::size_t p = 0; p < 2; ++p) {
      const auto port = nodePort(s, p);
      // The lowest 86 ports of the range are picked only once the rest is taken.
      EXPECT_TRUE(port >= 30086 && port <= 32767) << port;
      // The set spans all the Services, so a repeat is caught between Services as well as within
      // one.
      EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    }
  }
  // One port number over two protocols shares its node port.
  Json dns = created("dns", R"({"type":"NodePort","ports":[{"name":"u","port":53,"protocol":"UDP"},
                                                          {"name":"t","port":53,"protocol":"TCP"}]})");
  // Checked against 0 first, because two missing ports would also compare equal.
  EXPECT_NE(nodePort(dns, 0), 0);
  EXPECT_EQ(nodePort(dns, 0), nodePort(dns, 1));

  struct Case {
    const char* what;
    const char* spec;
    bool nodePorts;
    bool healthCheck;
  };
  // An absent type means ClusterIP. A health check port is expected only where LoadBalancer and
  // the Local policy come together; a NodePort Service with the same policy gets none.
  const Case cases[] = {
      {"cluster IP", R"({"ports":[{"port":80}]})", false, false},
      {"load balancer", R"({"type":"LoadBalancer","ports":[{"port":80}]})", true, false},
      {"load balancer without node ports",
       R"({"type":"LoadBalancer","allocateLoadBalancerNodePorts":false,"ports":[{"port":80}]})", false, false},
      {"load balancer keeping traffic local", R"({"type":"LoadBalancer","externalTrafficPolicy":"Local",
                                                  "ports":[{"port":80}]})",
       true, true},
      {"node port keeping traffic local", R"({"type":"NodePort","externalTrafficPolicy":"Local",
                                              "ports":[{"port":80}]})",
       true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json s = created("k" + std::to_string(n++), c.spec);
    EXPECT_EQ(nodePort(s, 0) != 0, c.nodePorts) << c.what << ": " << s["spec"];
    EXPECT_EQ(s["spec"].contains("healthCheckNodePort"), c.healthCheck) << c.what << ": " << s["spec"];
    if (c.healthCheck) {
      // Both numbers come from the same range, so the health check port must not repeat the
      // Service's own node port.
      EXPECT_NE(s["spec"]["healthCheckNodePort"], nodePort(s, 0)) << c.what;
    }
  }
}

// Service a takes 30080 and holds it while the refused requests run, then its deletion must make
// the number available again.
TEST_F(NodePortTest, AChosenPortIsCheckedAndFreedOnDelete) {
  EXPECT_EQ(nodePort(created("a", R"({"type":"NodePort","ports":[{"port":80,"nodePort":30080}]})"), 0), 30080);
  struct Case {
    const char* spec;
    int code;
    const char* message;
  };
  // In the second case the port at index 0 leaves its node port to the server and the clash is at
  // index 1, which the message must name. A health check port that is taken is answered with 500
  // instead of 422.
  const Case refused[] = {
      {R"({"type":"NodePort","ports":[{"port":80,"nodePort":30080}]})", 422,
       R"(Service "b" is invalid: spec.ports[0].nodePort: Invalid value: 30080: provided port is already allocated)"},
      {R"({"type":"LoadBalancer","ports":[{"name":"x","port":81},{"name":"y","port":82,"nodePort":30080}]})", 422,
       R"(Service "b" is invalid: spec.ports[1].nodePort: Invalid value: 30080: provided port is already allocated)"},
      {R"({"type":"NodePort","ports":[{"port":80,"nodePort":8080}]})", 422,
       R"(Service "b" is invalid: spec.ports[0].nodePort: Invalid value: 8080: provided port is not in the valid )"
       R"(range. The range of valid ports is 30000-32767)"},
      // Two port numbers cannot share one node port on create.
      {R"({"type":"NodePort","ports":[{"name":"x","port":81,"nodePort":30081},
                                      {"name":"y","port":82,"nodePort":30081,"protocol":"UDP"}]})",
       422,
       R"(Service "b" is invalid: spec.ports[1].nodePort: Invalid value: 30081: provided port is already allocated)"},
      {R"({"type":"LoadBalancer","externalTrafficPolicy":"Local","healthCheckNodePort":30080,"ports":[{"port":80}]})",
       500,
       "Internal error occurred: failed to allocate requested HealthCheck NodePort 30080: provided port is already "
       "allocated"},
  };
  // The name b can be used for each request, and again at the end, because none of them creates
  // the Service.
  for (const auto& c : refused) {
    auto r = post("b", c.spec);
    EXPECT_EQ(r->status, c.code) << r->body;
    EXPECT_EQ(Json::parse(r->body)["message"], c.message);
  }
  // Nothing a refused or dry-run request named was kept.
  EXPECT_EQ(post("b", R"({"type":"NodePort","ports":[{"port":80,"nodePort":30090}]})", "?dryRun=All")->status, 201);
  // 30081 was named by a refused request and 30090 by the dry run, so either create would fail if
  // its number had stayed reserved.
  EXPECT_EQ(nodePort(created("c", R"({"type":"NodePort","ports":[{"port":80,"nodePort":30081}]})"), 0), 30081);
  EXPECT_EQ(nodePort(created("d", R"({"type":"NodePort","ports":[{"port":80,"nodePort":30090}]})"), 0), 30090);

  ASSERT_EQ(cli_->Delete(std::string(kServices) + "/a")->status, 200);
  EXPECT_EQ(nodePort(created("b", R"({"type":"NodePort","ports":[{"port":80,"nodePort":30080}]})"), 0), 30080);
}

TEST_F(NodePortTest, UpdatesKeepThePortsAndATypeWithoutThemGivesThemBack) {
  Json s = created("s", R"({"type":"NodePort","ports":[{"name":"http","port":80},{"name":"https","port":443}]})");
  // Remembered by name, since the following update moves https to index 0 and http to index 1.
  const auto http = nodePort(s, 0), https = nodePort(s, 1);

  // kubectl replace of a manifest without node ports, with the ports reordered and one added.
  Json manifest = Json::parse(R"({"metadata":{"name":"s"},"spec":{"type":"NodePort","ports":[
      {"name":"https","port":443},{"name":"http","port":80},{"name":"admin","port":9000}]}})");
  Json replaced = put("s", manifest);
  // The manifest carries no node ports, so these values must be carried over from the stored
  // Service. Matching by position would swap the two.
  EXPECT_EQ(nodePort(replaced, 0), https);
  EXPECT_EQ(nodePort(replaced, 1), http);
  const auto admin = nodePort(replaced, 2);
  EXPECT_TRUE(admin != 0 && admin != http && admin != https) << admin;

  // Choosing another port frees the old one for others.
  replaced["spec"]["ports"][0]["nodePort"] = 30443;
  // The body is the previous reply with one number changed, so the other two ports are sent with
  // the node ports they already have.
  replaced = put("s", replaced);
  EXPECT_EQ(nodePort(replaced, 0), 30443);
  // Asking for the old https number succeeds only if the update released it.
  EXPECT_EQ(
      nodePort(created("t", R"({"type":"NodePort","ports":[{"port":80,"nodePort":)" + std::to_string(https) + "}]}"),
               0),
      https);

  // Turned ClusterIP (a patch keeps the node ports in the body), it drops and frees them all.
  auto r =
      cli_->Patch(std::string(kServices) + "/s", R"({"spec":{"type":"ClusterIP"}})", "application/merge-patch+json");
  ASSERT_EQ(r->status, 200) << r->body;
  const Json cluster_ip = Json::parse(r->body);
  for (const auto& p : cluster_ip["spec"]["ports"]) EXPECT_FALSE(p.contains("nodePort")) << p;
  // The explicit int64_t gives all three list elements one type, which the braced list needs. Each
  // number is requested by a new Service, named after it to keep the names distinct.
  for (auto port : {std::int64_t{30443}, http, admin}) {
    EXPECT_EQ(nodePort(created("u" + std::to_string(port),
                               R"({"type":"NodePort","ports":[{"port":80,"nodePort":)" + std::to_string(port) + "}]}"),
                       0),
              port);
  }
  // A node port asked for along with the change is refused by validation.
  Json np = created("v", R"({"type":"NodePort","ports":[{"port":80}]})");
  // Unlike the patch above, which carried over a node port already stored, this body names a new
  // number together with the ClusterIP type, and so it is refused.
  np["spec"]["type"] = "ClusterIP";
  np["spec"]["ports"][0]["nodePort"] = 30444;
  EXPECT_EQ(put("v", np, 422)["message"],
            "Service \"v\" is invalid: spec.ports[0].nodePort: Forbidden: may not be used when `type` is 'ClusterIP'");
}

TEST_F(NodePortTest, TheHealthCheckPortFollowsTheTrafficPolicy) {
  Json s = created("lb", R"({"type":"LoadBalancer","externalTrafficPolicy":"Local","ports":[{"port":80}]})");
  const auto health = s["spec"]["healthCheckNodePort"].get<std::int64_t>();
  // Leaving the field out of a replace must not be taken as a wish for a new port.
  s["spec"].erase("healthCheckNodePort");
  EXPECT_EQ(put("lb", s)["spec"]["healthCheckNodePort"], health) << "kept when left out";

  // Read again so that the body holds the current object with its health check port. Switching the
  // policy must then drop the port even though the request still carries it.
  s = Json::parse(cli_->Get(std::string(kServices) + "/lb")->body);
  s["spec"]["externalTrafficPolicy"] = "Cluster";
  Json cluster = put("lb", s);
  EXPECT_FALSE(cluster["spec"].contains("healthCheckNodePort")) << cluster["spec"];
  // Another Service can claim the number only if the policy change released it. It keeps it from
  // here on.
  EXPECT_EQ(created("other", R"({"type":"LoadBalancer","externalTrafficPolicy":"Local","healthCheckNodePort":)" +
                                 std::to_string(health) + R"(,"ports":[{"port":80}]})")["spec"]["healthCheckNodePort"],
            health)
      << "given back";

  // The stored Service has no health check port now, so naming one under the Cluster policy is a
  // new request for it and is refused.
  Json asked = cluster;
  asked["spec"]["healthCheckNodePort"] = 30999;
  EXPECT_EQ(put("lb", asked, 422)["message"],
            "Service \"lb\" is invalid: spec.healthCheckNodePort: Invalid value: 30999: may only be set when `type` is "
            "'LoadBalancer' and `externalTrafficPolicy` is 'Local'");

  cluster["spec"]["externalTrafficPolicy"] = "Local";
  Json local = put("lb", cluster);
  EXPECT_NE(local["spec"].value("healthCheckNodePort", std::int64_t{0}), 0) << local["spec"];
  // The old number now belongs to the Service named other, so going back to Local has to allocate
  // a different one.
  EXPECT_NE(local["spec"]["healthCheckNodePort"], health);
}

// Uses ports 40000 to 40019. The first four picks must come from 40016 to 40019, and only then may
// the lowest 16 be handed out.
TEST(NodePortAllocatorTest, PicksTheBandLastAndReportsAFullRange) {
  NodePortAllocator alloc(40000, 20);
  EXPECT_EQ(alloc.Range(), "40000-40019");
  std::set<int> picked;
  for (int i = 0; i < 20; ++i) {
    auto p = alloc.PickFree();
    ASSERT_TRUE(p);
    // A range of 20 keeps its lowest 16 ports for last.
    if (i < 4) {
      EXPECT_GE(*p, 40016);
    }
    // Picking does not take the port: it stays free until Reserve is called, so without this line
    // later picks could return the same number.
    alloc.Reserve(*p);
    picked.insert(*p);
  }
  EXPECT_EQ(picked.size(), 20u);
  // All 20 ports are reserved, so there is nothing to pick and the result is empty.
  EXPECT_FALSE(alloc.PickFree());
  alloc.Release(40003);
  // The only free port must be found even though it lies in the band kept for last. It is still
  // free in the next check, as no Reserve followed.
  EXPECT_EQ(alloc.PickFree(), 40003);
  EXPECT_EQ(alloc.CheckFree(40003), std::nullopt);
  EXPECT_EQ(alloc.CheckFree(40004), "provided port is already allocated");
  // The range starts at 40000 and holds 20 ports, which makes 40020 the first number past its end.
  EXPECT_EQ(alloc.CheckFree(40020), "provided port is not in the valid range. The range of valid ports is 40000-40019");
}

}  // namespace
}  // namespace kube::sim
