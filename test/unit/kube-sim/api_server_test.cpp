/*
 * Drives the simulated API server through real sockets: each test starts its own server, splits
 * the address into host and port, and sends requests with an httplib client or a raw socket.
 * Cluster state therefore does not carry over from one test to the next. Besides the Kubernetes
 * paths, the tests use the /sim/ admin paths to inject faults and to read counters. Several tests
 * depend on timing, above all those on watches, where bookmarks and timeouts are counted in
 * seconds.
 */
#include "api_server.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

namespace kube::sim {
namespace {

class ApiServerTest : public ::testing::Test {
 protected:
  // The pointer is moved out of the expected result, so the calling test owns the server and keeps
  // it running as long as its variable lives. EXPECT is used because ASSERT needs a function
  // returning void.
  static std::unique_ptr<ApiServer> start(SimOptions options) {
    auto server = ApiServer::Create(options);
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().Message());
    EXPECT_TRUE((*server)->Start().has_value());
    return std::move(*server);
  }

  // Plain HTTP, where requests are answered without a token. The one-second bookmark interval lets
  // a watch of a few seconds see a periodic bookmark.
  static SimOptions insecure() {
    SimOptions o;
    o.insecureHttp = true;
    o.bookmarkInterval = std::chrono::seconds(1);
    return o;
  }

  static std::pair<std::string, std::uint16_t> hostPort(const ApiServer& s) {
    auto a = s.Address();
    auto colon = a.rfind(':');
    return {a.substr(0, colon), static_cast<std::uint16_t>(std::stoi(a.substr(colon + 1)))};
  }

  // Call it with a result that carries a response, since it is dereferenced here. A body that is
  // not JSON throws and so fails the test.
  static Json body(const httplib::Result& r) { return Json::parse(r->body); }
};

TEST_F(ApiServerTest, TlsRequiresTheKubeconfigToken) {
  auto server = start(SimOptions{});
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kube-sim-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto kubeconfig = (dir / "kubeconfig").string();
  ASSERT_TRUE(server->WriteKubeconfig(kubeconfig));
  std::ifstream in(kubeconfig);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("certificate-authority-data: "), std::string::npos);
  EXPECT_NE(text.find("token: " + server->Token()), std::string::npos);
  EXPECT_NE(text.find("server: https://127.0.0.1:"), std::string::npos);

  auto caPath = (dir / "ca.crt").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client loads it.
  std::ofstream(caPath) << server->CAPem();
  auto [host, port] = hostPort(*server);
  httplib::SSLClient cli(host, port);
  cli.set_ca_cert_path(caPath);
  // With verification on, the handshake succeeds only if the server's certificate chains to the CA
  // written above.
  cli.enable_server_certificate_verification(true);

  auto anonymous = cli.Get("/api/v1/namespaces");
  // A response at all means that TLS came up without a token; the refusal is then an HTTP answer
  // with a Status body, not a dropped connection.
  ASSERT_TRUE(anonymous) << httplib::to_string(anonymous.error());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(body(anonymous)["reason"], "Unauthorized");

  auto ok = cli.Get("/api/v1/namespaces", {{"Authorization", "Bearer " + server->Token()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(body(ok)["kind"], "NamespaceList");
  std::filesystem::remove_all(dir);
}

TEST_F(ApiServerTest, DiscoveryServesBuiltinsAndVersionGatedKinds) {
  SimOptions old = insecure();
  // PodSecurityPolicy left Kubernetes in 1.25, so a 1.24 server still has to serve it. The minor
  // version checked below comes from this string.
  old.version = "v1.24.3";
  // This group is not built in to Kubernetes; it has to appear both in the group list and under
  // its own path.
  old.apiGroups = {"authorization.openshift.io/v1"};
  auto server = start(old);
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  auto version = body(cli.Get("/version"));
  EXPECT_EQ(version["gitVersion"], "v1.24.3");
  EXPECT_EQ(version["minor"], "24");
  auto groups = body(cli.Get("/apis"));
  bool openshift = false, policy = false;
  for (const auto& g : groups["groups"]) {
    openshift = openshift || g["name"] == "authorization.openshift.io";
    policy = policy || g["name"] == "policy";
  }
  EXPECT_TRUE(openshift);
  EXPECT_TRUE(policy);
  EXPECT_EQ(cli.Get("/apis/authorization.openshift.io/v1")->status, 200);
  auto core = body(cli.Get("/api/v1"));
  bool quotaStatus = false;
  // Discovery lists a subresource as an entry of its own, named "resource/subresource".
  for (const auto& r : core["resources"]) quotaStatus = quotaStatus || r["name"] == "resourcequotas/status";
  EXPECT_TRUE(quotaStatus);
  EXPECT_EQ(cli.Get("/apis/policy/v1beta1/podsecuritypolicies")->status, 200);
  auto unknown = cli.Get("/apis/nothing.example.com/v1/things");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(body(unknown)["message"], "the server could not find the requested resource");

  // The same path on a server with the default version gives 404, which shows that the kind
  // depends on the version and is not simply always there.
  auto current = start(insecure());
  auto [h2, p2] = hostPort(*current);
  httplib::Client cli2(h2, p2);
  EXPECT_EQ(cli2.Get("/apis/policy/v1beta1/podsecuritypolicies")->status, 404);
}

TEST_F(ApiServerTest, WatchStreamsEventsAndHonoursTimeout) {
  auto server = start(insecure());
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  auto created = cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", "application/json");
  ASSERT_EQ(created->status, 201);
  // Watching from the version of the create leaves the create itself out of the stream, so the
  // first event is the later patch.
  std::string rv = body(created)["metadata"]["resourceVersion"];

  // The Get below blocks this thread until the watch ends, so the write has to come from another
  // one, with a client of its own. The 300 ms give the watch time to open first.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Client w(host, port);
    w.Patch("/api/v1/namespaces/default/configmaps/a", R"({"data":{"k":"v"}})", "application/merge-patch+json");
  });
  std::string stream;
  auto r = cli.Get(
      "/api/v1/namespaces/default/configmaps?watch=true&allowWatchBookmarks=true&timeoutSeconds=3&resourceVersion=" +
          rv,
      [&](const char* data, size_t n) {
        stream.append(data, n);
        // Returning false here would make httplib cancel the request.
        return true;
      });
  // Join before any ASSERT: a failing one returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::vector<Json> events;
  size_t pos = 0;
  // The stream holds one JSON object per line. Each step parses up to the newline and moves past
  // it, so the loop ends when the last newline was the last byte.
  while (pos < stream.size()) {
    auto nl = stream.find('\n', pos);
    events.push_back(Json::parse(stream.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  // In three seconds the patch arrives after about 0.3 s and the first bookmark after about one,
  // hence at least two events. How many bookmarks follow is left open.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "MODIFIED");
  EXPECT_EQ(events[0]["object"]["data"]["k"], "v");
  EXPECT_EQ(events[1]["type"], "BOOKMARK");  // one-second bookmarks in this test server
}

// The watch cache's last bookmark comes two seconds before the timeout, however long the
// interval, so a client that resumes after the timeout starts from a recent version.
TEST_F(ApiServerTest, WatchAskingForBookmarksGetsOneBeforeItsTimeout) {
  SimOptions options = insecure();
  // Ten minutes, so that no periodic bookmark can fall within these short watches and be taken for
  // the final one.
  options.bookmarkInterval = std::chrono::seconds(600);
  auto server = start(options);
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  auto created = cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", "application/json");
  ASSERT_EQ(created->status, 201);
  std::string rv = body(created)["metadata"]["resourceVersion"];

  struct Case {
    const char* query;
    std::vector<std::string> types;
  };
  // With a timeout of 3 the bookmark is due at 3 - 2 = 1 second. The second case has the same
  // timeout but does not ask for bookmarks, so it gets none.
  for (const auto& c : {Case{"allowWatchBookmarks=true&timeoutSeconds=3", {"BOOKMARK"}}, Case{"timeoutSeconds=3", {}},
                        // Too short to have a moment two seconds before its end.
                        Case{"allowWatchBookmarks=true&timeoutSeconds=1", {}}}) {
    SCOPED_TRACE(c.query);
    // Without a content receiver httplib collects the whole stream, so Get returns once the server
    // has ended the watch, and the body then holds every event.
    auto r = cli.Get("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" + rv + "&" + c.query);
    ASSERT_EQ(r->status, 200);
    std::vector<std::string> types;
    std::istringstream lines(r->body);
    for (std::string line; std::getline(lines, line);) {
      Json event = Json::parse(line);
      types.push_back(event["type"]);
      if (event["type"] == "BOOKMARK") {
        // Nothing is written after the create, so the bookmark must carry the version the watch
        // started from.
        EXPECT_EQ(event["object"]["metadata"]["resourceVersion"], rv);
        // A bookmark's object has the kind being watched, though it stands for no particular
        // object.
        EXPECT_EQ(event["object"]["kind"], "ConfigMap");
      }
    }
    EXPECT_EQ(types, c.types);
  }
}

TEST_F(ApiServerTest, RefusesInvalidListOptionsWith422) {
  auto server = start(insecure());
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  auto r = cli.Get("/api/v1/configmaps?watch=true&sendInitialEvents=true");
  ASSERT_EQ(r->status, 422);
  EXPECT_EQ(body(r)["message"],
            "ListOptions.meta.k8s.io \"\" is invalid: resourceVersionMatch: Forbidden: sendInitialEvents requires "
            "setting resourceVersionMatch to NotOlderThan");
  // The rules hold for plain lists as well as for watches: sendInitialEvents is refused here too,
  // and resourceVersionMatch is refused without a resourceVersion to match.
  EXPECT_EQ(cli.Get("/api/v1/configmaps?sendInitialEvents=true")->status, 422);
  EXPECT_EQ(cli.Get("/api/v1/configmaps?resourceVersionMatch=Exact")->status, 422);
  // Decodes to "a in b", which lacks the parentheses a set needs, as in "a in (b)". A selector
  // that cannot be parsed is a bad request, 400, unlike the well-formed but forbidden options
  // above.
  auto badSelector = cli.Get("/api/v1/configmaps?labelSelector=a%20in%20b");
  EXPECT_EQ(badSelector->status, 400);

  // As every boolean option, any value but "0" and "false" (in any case) turns it on.
  for (const char* on : {"true", "yes"}) {
    auto initial = cli.Get(std::string("/api/v1/namespaces?watch=true&sendInitialEvents=") + on +
                           "&resourceVersionMatch=NotOlderThan&allowWatchBookmarks=true&timeoutSeconds=1");
    ASSERT_EQ(initial->status, 200) << on;
    // This annotation sets the bookmark that closes the initial events apart from an ordinary one,
    // so finding it shows that the option took effect.
    EXPECT_NE(initial->body.find("\"k8s.io/initial-events-end\":\"true\""), std::string::npos) << on;
  }
}

TEST_F(ApiServerTest, AdminInjectsFaultsAndCountsRequests) {
  auto server = start(insecure());
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  // A count of 1 is used up by the first matching request: the first create gets 429 and the
  // identical second one goes through.
  auto fault =
      cli.Post("/sim/faults", R"({"verb":"create","resource":"configmaps","count":1,"code":429,"retryAfterSeconds":2})",
               "application/json");
  ASSERT_EQ(fault->status, 201);
  auto first = cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", "application/json");
  EXPECT_EQ(first->status, 429);
  EXPECT_EQ(first->get_header_value("Retry-After"), "2");
  EXPECT_EQ(body(first)["reason"], "TooManyRequests");
  auto second = cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"a"}})", "application/json");
  EXPECT_EQ(second->status, 201);
  cli.Get("/api/v1/namespaces/default/configmaps/a");
  auto counts = body(cli.Get("/sim/counts"));
  // Refused requests are counted too: one create with 429 and one with 201 make 2.
  EXPECT_EQ(counts["create configmaps"], 2);
  EXPECT_EQ(counts["get configmaps"], 1);
  auto log = body(cli.Get("/sim/requests"));
  ASSERT_GE(log.size(), 3u);
  // The log is in order of arrival and starts with the faulted create, so the admin request that
  // set the fault up is not in it.
  EXPECT_EQ(log[0]["code"], 429);

  auto rv = body(cli.Post("/sim/forget-history", "", "application/json"))["resourceVersion"].get<std::string>();
  // Version 2 lies in the history just dropped. A watch reports this inside the stream: the HTTP
  // status stays 200 and an event carries the code 410, so a client has to look at the events to
  // notice it.
  auto expired = cli.Get("/api/v1/configmaps?watch=true&resourceVersion=2");
  ASSERT_EQ(expired->status, 200);
  EXPECT_NE(expired->body.find("\"code\":410"), std::string::npos);
}

// A request refused before its body is read must not leave that body on a kept-alive
// connection, where it would be read as the next request.
TEST_F(ApiServerTest, RefusedRequestsLeaveAKeptAliveConnectionUsable) {
  auto server = start(insecure());
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  cli.set_keep_alive(true);
  // No count is given, and the creates further down succeed, so a fault without one applies to a
  // single request.
  ASSERT_EQ(cli.Post("/sim/faults", R"({"verb":"create","resource":"configmaps","code":500,"message":"disk full"})",
                     "application/json")
                ->status,
            201);
  auto faulted =
      cli.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"kept"}})", "application/json");
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->status, 500);
  EXPECT_EQ(body(faulted)["message"], "disk full");
  // If the refused body were still on the connection, one of these requests would be answered as
  // garbage or not at all. Three rounds also show that the connection stays in step after ordinary
  // requests.
  for (int i = 0; i < 3; ++i) {
    auto next = cli.Post("/api/v1/namespaces/default/configmaps",
                         R"({"metadata":{"name":"kept-)" + std::to_string(i) + R"("}})", "application/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 201) << next->body;
  }

  // The second way to be refused early is a missing token, which needs the TLS server. Here each
  // request is refused, so the connection has to survive several refusals in a row.
  auto secure = start(SimOptions{});
  auto [shost, sport] = hostPort(*secure);
  httplib::SSLClient anonymous(shost, sport);
  // This part is about reusing the connection, so the client is given no CA and does not check the
  // certificate.
  anonymous.enable_server_certificate_verification(false);
  anonymous.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto refused =
        anonymous.Post("/api/v1/namespaces/default/configmaps", R"({"metadata":{"name":"x"}})", "application/json");
    ASSERT_TRUE(refused) << httplib::to_string(refused.error());
    EXPECT_EQ(refused->status, 401);
  }
}

// What one raw request on a fresh connection is answered; empty when nothing comes within
// five seconds.
std::string rawExchange(const std::string& host, std::uint16_t port, const std::string& request) {
  // A bare socket sends exactly the bytes given, where httplib would add headers such as
  // Content-Length by itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Five seconds and zero microseconds. When they pass, read returns -1 and the answer stays
    // empty, so a server that waits for more input fails the test and does not hang it.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)!::write(fd, request.data(), request.size());
    char buffer[4096];
    // One read of up to 4096 bytes, so a longer answer may be cut; it is enough for checking how
    // the answer starts.
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST_F(ApiServerTest, RequestBodiesAreReadAsTheRealServerReadsThem) {
  auto server = start(insecure());
  auto [host, port] = hostPort(*server);
  // No Content-Length and no Transfer-Encoding: an empty body, answered at once.
  std::string answer = rawExchange(host, port, "POST /sim/close-watches HTTP/1.1\r\nHost: sim\r\n\r\n");
  // rfind with position 0 can match only at the start, so this is a "starts with" check. The
  // server must not wait for a body whose length was never announced.
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;

  // Over 3 MiB: refused as the real server refuses it.
  httplib::Client cli(host, port);
  // 3 * 1024 * 1024 is 3145728, the limit in the message below; the extra byte makes this the
  // smallest body that is refused.
  auto large =
      cli.Post("/api/v1/namespaces/default/configmaps", std::string(3 * 1024 * 1024 + 1, ' '), "application/json");
  // The client must get the answer even though the server turns its body away; a connection reset
  // would leave no result here.
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(body(large)["message"], "Request entity too large: limit is 3145728");
  EXPECT_EQ(body(large)["reason"], "RequestEntityTooLarge");
}

// Client and server run in this one process, so the count covers both ends of each connection.
// Listing the directory opens a descriptor as well, but it does so in each call and cancels out
// when two counts are compared. It needs the Linux /proc file system.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST_F(ApiServerTest, AbandonedWatchesFreeTheirConnectionsAtOnce) {
  auto server = start(insecure());
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  // Asks the server for its own count, which tells watches that have ended from sockets that have
  // merely been closed.
  auto openWatches = [&] { return body(cli.Get("/sim/state"))["openWatches"].get<std::size_t>(); };
  ASSERT_EQ(openWatches(), 0u);
  // Taken with the server running and after a first request, so that what they keep open is part
  // of the baseline.
  std::size_t before = openDescriptors();

  // Forty quiet watches that would otherwise stay open for half an hour.
  std::vector<int> clients;
  // Raw sockets let one thread hold all the watches open at once, which blocking httplib calls
  // could not do. While open, each watch takes two descriptors, the client's and the server's.
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET /api/v1/configmaps?watch=true HTTP/1.1\r\nHost: sim\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    char buffer[512];
    ASSERT_GT(::read(fd, buffer, sizeof buffer), 0);  // the response headers: the watch is open
    clients.push_back(fd);
  }
  EXPECT_EQ(openWatches(), 40u);

  // Closing the client end is the only sign the server gets. No event is due on these watches, so
  // it cannot learn of the loss from a failed event write.
  for (int fd : clients) ::close(fd);
  // Each admin request opens a connection of its own, whose server end may linger for a
  // moment after its answer: one descriptor of slack, where 40 leaked watches would hold 40.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t watches = openWatches();
  std::size_t descriptors = openDescriptors();
  // Both conditions have to hold in the same round, as the descriptor may go a little after the
  // watch is no longer counted. The deadline turns a leak into a failed check below, not an
  // endless loop.
  while ((watches != 0 || descriptors > before + 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watches = openWatches();
    descriptors = openDescriptors();
  }
  EXPECT_EQ(watches, 0u);
  EXPECT_LE(descriptors, before + 1);
}

TEST_F(ApiServerTest, GatekeeperTemplateCreatesConstraintKind) {
  SimOptions o = insecure();
  o.gatekeeper = true;
  auto server = start(o);
  auto [host, port] = hostPort(*server);
  httplib::Client cli(host, port);
  // The template names a kind but no scope and no schema; the checks below cover what is filled in
  // for it.
  auto tmpl = R"({"apiVersion":"templates.gatekeeper.sh/v1","kind":"ConstraintTemplate",
    "metadata":{"name":"k8srequiredlabels"},
    "spec":{"crd":{"spec":{"names":{"kind":"K8sRequiredLabels"}}},
            "targets":[{"target":"admission.k8s.gatekeeper.sh","rego":"package x"}]}})";
  ASSERT_EQ(cli.Post("/apis/templates.gatekeeper.sh/v1/constrainttemplates", tmpl, "application/json")->status, 201);
  // The template's CRD is made by a controller after the POST has returned. Without this wait the
  // next request could come too early and get 404.
  server->GetControllers().WaitIdle();
  auto crd =
      cli.Get("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/k8srequiredlabels.constraints.gatekeeper.sh");
  ASSERT_EQ(crd->status, 200);
  // Constraints are cluster-scoped although the template does not say so.
  EXPECT_EQ(body(crd)["spec"]["scope"], "Cluster");
  auto c = cli.Post(
      "/apis/constraints.gatekeeper.sh/v1beta1/k8srequiredlabels",
      R"({"apiVersion":"constraints.gatekeeper.sh/v1beta1","kind":"K8sRequiredLabels","metadata":{"name":"must"},"spec":{}})",
      "application/json");
  ASSERT_EQ(c->status, 201);
  EXPECT_EQ(body(c)["spec"]["enforcementAction"], "deny");  // the constraint schema's default
  // The resourceVersion is the one returned by the create, so the write is made against the
  // current object; a stale one would be a conflict. The body has no spec because the status path
  // takes just the status from it.
  auto status = cli.Put(
      "/apis/constraints.gatekeeper.sh/v1beta1/k8srequiredlabels/must/status",
      DumpJson(Json{{"metadata", {{"name", "must"}, {"resourceVersion", body(c)["metadata"]["resourceVersion"]}}},
                    {"status", {{"auditTimestamp", "2024-01-01T00:00:00Z"}, {"totalViolations", 0}}}}),
      "application/json");
  ASSERT_EQ(status->status, 200);
  EXPECT_EQ(body(status)["status"]["totalViolations"], 0);
  // The template's status reports the kind created.
  auto t = body(cli.Get("/apis/templates.gatekeeper.sh/v1beta1/constrainttemplates/k8srequiredlabels"));
  // The template was created as v1 and is read through v1beta1, so the apiVersion follows the path
  // of the request, not the version it was written in.
  EXPECT_EQ(t["apiVersion"], "templates.gatekeeper.sh/v1beta1");
  EXPECT_EQ(t["status"]["created"], true);

  ASSERT_EQ(cli.Delete("/apis/templates.gatekeeper.sh/v1/constrainttemplates/k8srequiredlabels")->status, 200);
  // The delete has to pass from the template to its CRD and on to the served path, so one wait for
  // idle controllers need not be enough. The loop tries up to 1000 times with 10 ms between, about
  // ten seconds, and leaves at the first answer that is not 200.
  for (int i = 0; i < 1000 && cli.Get("/apis/constraints.gatekeeper.sh/v1beta1/k8srequiredlabels")->status == 200;
       ++i) {
    server->GetControllers().WaitIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(cli.Get("/apis/constraints.gatekeeper.sh/v1beta1/k8srequiredlabels")->status, 404);
}

}  // namespace
}  // namespace kube::sim
