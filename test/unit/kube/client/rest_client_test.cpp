/*
 * Exercises the REST client against a local HTTPS server that runs inside the test process. A test
 * registers handlers, starts the server, builds a client from a RestConfig and checks the result
 * together with what the handlers recorded. Handlers run on the server's threads, so whatever they
 * share with the test body is atomic or guarded by a mutex. Many handlers capture locals by
 * reference, so those tests drop the client and stop the server before the locals go away. The
 * last test needs no server, because its settings are refused before a connection is made.
 */
#include "kube/client/rest_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "kube/client/status_error.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::TlsMaterial;

// Leaves the method at RestRequest's default, which is GET, as the handlers it reaches show.
RestRequest get(std::string path) {
  RestRequest r;
  r.path = std::move(path);
  return r;
}

RestRequest post(std::string path, std::string body) {
  RestRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// Built on the first call and then shared, so servers and clients in this process work with the
// same CA and certificates.
const TlsMaterial& tls() {
  static const TlsMaterial material;
  return material;
}

// Gives each test its own server, not yet started, so that handlers can be registered before
// Start.
class RestClientTest : public ::testing::Test {
 protected:
  // Returns a working baseline by value; tests change single fields of their copy to show the
  // effect of each.
  RestConfig config() const {
    RestConfig c;
    c.host = server_.url();
    c.ca_data = tls().ca.cert_pem;
    c.user_agent = DefaultUserAgent("rulewarden", "1.2.3");
    return c;
  }

  std::shared_ptr<RestClient> client(const RestConfig& c) {
    auto made = RestClient::New(c);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(made);
    return *made;
  }

  HttpsTestServer server_{tls()};
};

TEST_F(RestClientTest, VerifiesTheServerUnlessInsecureAndHonoursTlsServerName) {
  server_.server().Get("/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"gitVersion":"v1.30.0"})", "application/json");
  });
  server_.Start();
  auto ctx = Context::Background();
  RestRequest version = get("/version");

  EXPECT_TRUE(client(config())->DoJson(ctx, version));

  RestConfig system_roots = config();
  // Without ca_data the system's roots are used, and they do not include the CA made for this
  // test, so the handshake fails and surfaces as a Transport error.
  system_roots.ca_data.clear();
  auto untrusted = client(system_roots)->DoJson(ctx, version);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Is(ErrorKind::Transport)) << untrusted.error().Message();

  // Works only with ca_data left empty: a config that has both a CA and the insecure flag is
  // refused by New.
  system_roots.insecure = true;
  EXPECT_TRUE(client(system_roots)->DoJson(ctx, version));

  // The certificate names api.test; a server name makes it match while connecting by IP.
  RestConfig renamed = config();
  // tls_server_name changes the name checked against the certificate, not the address to connect
  // to. This first host therefore fails at name lookup, before TLS starts.
  renamed.host = "https://localhost.invalid:" + std::to_string(server_.port());
  renamed.tls_server_name = "api.test";
  EXPECT_FALSE(client(renamed)->DoJson(ctx, version));  // the host itself does not resolve
  renamed.host = "https://127.0.0.1:" + std::to_string(server_.port());
  auto by_name = client(renamed)->DoJson(ctx, version);
  EXPECT_TRUE(by_name) << by_name.error().Message();
}

// Sends the same request twice to a server that demands a client certificate, first without one
// and then with PEM text held in the config, so no files are involved.
TEST(RestClientTlsTest, PresentsClientCertificateFromMemory) {
  HttpsTestServer server(tls(), /*require_client_cert=*/true);
  server.server().Get("/api", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"versions":["v1"]})", "application/json");
  });
  server.Start();
  RestConfig c;
  c.host = server.url();
  c.ca_data = tls().ca.cert_pem;
  auto anonymous = (*RestClient::New(c))->Do(Context::Background(), get("/api"));
  EXPECT_FALSE(anonymous);
  c.cert_data = tls().client.cert_pem;
  c.key_data = tls().client.key_pem;
  // A second client is built because the certificate was added to the config after the first one
  // existed.
  auto with_cert = (*RestClient::New(c))->Do(Context::Background(), get("/api"));
  EXPECT_TRUE(with_cert) << with_cert.error().Message();
}

TEST_F(RestClientTest, ReusesOneConnectionAndSendsAgentHeaders) {
  std::mutex mu;
  std::set<int> client_ports;
  std::string user_agent, authorization, accept;
  server_.server().Get("/api/v1/pods", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // A new TCP connection would come from another local port, so a single port after five
    // requests means the connection was reused.
    client_ports.insert(req.remote_port);
    user_agent = req.get_header_value("User-Agent");
    authorization = req.get_header_value("Authorization");
    accept = req.get_header_value("Accept");
    res.set_content(R"({"items":[]})", "application/json");
  });
  server_.Start();
  RestConfig c = config();
  c.bearer_token = "secret-token";
  auto rest = client(c);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rest->Do(Context::Background(), get("/api/v1/pods")));
  EXPECT_EQ(client_ports.size(), 1u);
  EXPECT_TRUE(user_agent.starts_with("rulewarden/1.2.3 (")) << user_agent;
  EXPECT_TRUE(user_agent.ends_with(") kubernetes-client")) << user_agent;
  EXPECT_EQ(authorization, "Bearer secret-token");
  EXPECT_EQ(accept, "application/json");
  rest.reset();  // closes the kept-alive connection, so the server stops at once

  // A config that names no agent: the platform sends the process's own name, never the
  // agent's.
  c.user_agent.clear();
  ASSERT_TRUE(client(c)->Do(Context::Background(), get("/api/v1/pods")));
  // Both parts fall back: the name to that of the running process, as glibc reports it, and the
  // version to "unknown".
  EXPECT_TRUE(user_agent.starts_with(std::string(program_invocation_short_name) + "/unknown (")) << user_agent;
  server_.Stop();  // handlers refer to this test's locals
}

// The server answers with the code and reason taken from the path, so one handler serves the whole
// table. The errors are checked after wrapping, because callers test the kind on errors that
// already carry added context.
TEST_F(RestClientTest, NonSuccessBecomesErrorOfTheStatusReason) {
  // The last group may be empty, so /status/409/ reaches this handler too and yields a Status
  // without a reason.
  server_.server().Get("/status/(\\d+)/(\\w*)", [](const httplib::Request& req, httplib::Response& res) {
    int code = std::stoi(req.matches[1]);
    std::string reason = req.matches[2];
    res.status = code;
    // Stands for a proxy that answers in plain text. With no Status to read, the client has to
    // make up kind and message from the code and body.
    if (reason == "none") {
      res.set_content("upstream exploded", "text/plain");
      return;
    }
    Json status = {{"kind", "Status"},    {"apiVersion", "v1"},
                   {"status", "Failure"}, {"message", "message for " + reason},
                   {"reason", reason},    {"code", code}};
    // The delay is given in the body alone. No Retry-After header is sent, which is what the retry
    // test uses to make the client try again.
    if (code == 429) status["details"] = {{"retryAfterSeconds", 7}};
    res.set_content(DumpJson(status), "application/json");
  });
  server_.Start();
  // The reason outranks the code: 500 with ServerTimeout is not InternalError, and 409 splits into
  // AlreadyExists and Conflict. Without a reason the code decides, and 502, which has no kind of
  // its own, ends as Unknown.
  struct Case {
    int code;
    std::string reason;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {404, "NotFound", ErrorKind::NotFound, "message for NotFound"},
      {409, "AlreadyExists", ErrorKind::AlreadyExists, "message for AlreadyExists"},
      {409, "Conflict", ErrorKind::Conflict, "message for Conflict"},
      {422, "Invalid", ErrorKind::Invalid, "message for Invalid"},
      {400, "BadRequest", ErrorKind::BadRequest, "message for BadRequest"},
      {401, "Unauthorized", ErrorKind::Unauthorized, "message for Unauthorized"},
      {403, "Forbidden", ErrorKind::Forbidden, "message for Forbidden"},
      {405, "MethodNotAllowed", ErrorKind::MethodNotAllowed, "message for MethodNotAllowed"},
      {410, "Expired", ErrorKind::Gone, "message for Expired"},
      {410, "Gone", ErrorKind::Gone, "message for Gone"},
      {429, "TooManyRequests", ErrorKind::TooManyRequests, "message for TooManyRequests"},
      {504, "Timeout", ErrorKind::Timeout, "message for Timeout"},
      {500, "ServerTimeout", ErrorKind::ServerTimeout, "message for ServerTimeout"},
      {503, "ServiceUnavailable", ErrorKind::ServiceUnavailable, "message for ServiceUnavailable"},
      {500, "InternalError", ErrorKind::InternalError, "message for InternalError"},
      {406, "NotAcceptable", ErrorKind::NotAcceptable, "message for NotAcceptable"},
      {415, "UnsupportedMediaType", ErrorKind::UnsupportedMediaType, "message for UnsupportedMediaType"},
      {413, "RequestEntityTooLarge", ErrorKind::RequestEntityTooLarge, "message for RequestEntityTooLarge"},
      {409, "", ErrorKind::Conflict, "message for "},  // no reason: the code decides
      {404, "none", ErrorKind::NotFound, "the server could not find the requested resource"},
      {502, "none", ErrorKind::Unknown,
       "an error on the server (\"upstream exploded\") has prevented the request from succeeding"},
  };
  auto rest = client(config());
  for (const auto& c : cases) {
    auto result = rest->Do(Context::Background(), get("/status/" + std::to_string(c.code) + "/" + c.reason));
    ASSERT_FALSE(result) << c.reason;
    const Error wrapped = Wrap(result.error(), "outer");
    EXPECT_EQ(wrapped.Kind(), c.kind) << c.code << " " << c.reason;
    // Read from the inner error, as wrapping puts "outer" into the message.
    EXPECT_EQ(result.error().Message(), c.message);
    EXPECT_EQ(wrapped.Code(), c.code);
    if (c.reason != "none") {
      EXPECT_EQ(wrapped.Reason(), c.reason);
    }
    if (c.code == 429) {
      EXPECT_EQ(wrapped.RetryAfterSeconds(), 7);
    }
  }
}

// Separates what may be repeated. A 429 means the request was turned away, so even a POST is sent
// again; a 503 leaves open whether a POST took effect, so just the GET is repeated. Retry-After is
// 0 throughout to keep the test fast.
TEST_F(RestClientTest, RetriesAfterRetryAfterOnlyWhereSafeAndAtMostTenTimes) {
  std::atomic<int> throttled{0}, flaky_get{0}, flaky_post{0}, always{0};
  server_.server().Get("/throttled", [&](const httplib::Request&, httplib::Response& res) {
    // Calls one and two are refused and the third succeeds, hence the expected count of 3.
    if (++throttled <= 2) {
      res.status = 429;
      res.set_header("Retry-After", "0");
      return;
    }
    res.set_content("{}", "application/json");
  });
  server_.server().Post("/throttled", [&](const httplib::Request& req, httplib::Response& res) {
    if (++throttled <= 2) {
      res.status = 429;
      res.set_header("Retry-After", "0");
      return;
    }
    res.set_content(req.body, "application/json");  // the body is sent again on a retry
  });
  server_.server().Get("/unavailable", [&](const httplib::Request&, httplib::Response& res) {
    // The first call gives 503 and the second 200. The header is present on both and has no effect
    // on a success.
    res.status = ++flaky_get <= 1 ? 503 : 200;
    res.set_header("Retry-After", "0");
  });
  server_.server().Post("/unavailable", [&](const httplib::Request&, httplib::Response& res) {
    ++flaky_post;
    res.status = 503;
    res.set_header("Retry-After", "0");
  });
  server_.server().Get("/always", [&](const httplib::Request&, httplib::Response& res) {
    ++always;
    res.status = 429;
    res.set_header("Retry-After", "0");
  });
  server_.Start();
  auto rest = client(config());
  auto ctx = Context::Background();

  EXPECT_TRUE(rest->Do(ctx, get("/throttled")));
  EXPECT_EQ(throttled.load(), 3);
  // GET and POST share this counter; without the reset the POST would succeed at once and no retry
  // would be tested.
  throttled = 0;
  auto posted = rest->Do(ctx, post("/throttled", R"({"a":1})"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, R"({"a":1})");

  EXPECT_TRUE(rest->Do(ctx, get("/unavailable")));
  EXPECT_EQ(flaky_get.load(), 2);
  auto rejected = rest->Do(ctx, post("/unavailable", "{}"));
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().Is(ErrorKind::ServiceUnavailable));
  // One call means that the 503 went straight back to the caller.
  EXPECT_EQ(flaky_post.load(), 1);

  auto exhausted = rest->Do(ctx, get("/always"));
  ASSERT_FALSE(exhausted);
  EXPECT_TRUE(exhausted.error().Is(ErrorKind::TooManyRequests));
  // The first attempt plus the retries. After that the last 429 is returned as the error, so a
  // server that keeps throttling cannot hold a caller for good.
  EXPECT_EQ(always.load(), 1 + RestClient::kMaxRetries);
  rest.reset();
  server_.Stop();
}

// Shows both halves of the rule: after a 401 the file is read once more and the request repeated
// one time, and a token that is still refused becomes an error instead of a loop.
TEST_F(RestClientTest, RereadsRotatedTokenFileAfterUnauthorized) {
  testing::TempDir dir;
  std::string token_path = dir.Write("token", "old");
  std::atomic<int> unauthorized{0};
  server_.server().Get("/api", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer new") {
      // Counts refused attempts, which makes the client's internal retry visible to the test.
      ++unauthorized;
      res.status = 401;
      return;
    }
    res.set_content("{}", "application/json");
  });
  server_.Start();
  RestConfig c = config();
  c.bearer_token_file = token_path;
  auto rest = client(c);
  auto denied = rest->Do(Context::Background(), get("/api"));
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(ErrorKind::Unauthorized));
  EXPECT_EQ(denied.error().Message().find("old"), std::string::npos);
  EXPECT_EQ(unauthorized.load(), 2);  // the retry read the file again, still "old"
  dir.Write("token", "new");
  auto allowed = rest->Do(Context::Background(), get("/api"));
  EXPECT_TRUE(allowed) << allowed.error().Message();
  rest.reset();
  server_.Stop();
}

TEST_F(RestClientTest, DeadlineAndCancellationCutAHungRequest) {
  // Keeps the handler waiting for the whole test, so none of the three requests can finish by
  // itself.
  std::atomic<bool> release{false};
  server_.server().Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("{}", "application/json");
  });
  server_.Start();
  auto rest = client(config());

  auto [deadline_ctx, cancel_deadline] = WithTimeout(Context::Background(), 200ms);
  auto timed_out = rest->Do(deadline_ctx, get("/hang"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::DeadlineExceeded)) << timed_out.error().Message();

  auto [cancel_ctx, cancel] = WithCancel(Context::Background());
  // Do blocks this thread, so the cancel comes from a second one; the jthread joins on
  // destruction, before cancel goes out of scope.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = rest->Do(cancel_ctx, get("/hang"));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Canceled)) << cancelled.error().Message();

  // The limit can also come from the config. The context here has no deadline, yet the error has
  // the same kind as with one.
  RestConfig bounded = config();
  bounded.timeout = 100ms;
  auto configured = client(bounded)->Do(Context::Background(), get("/hang"));
  ASSERT_FALSE(configured);
  EXPECT_TRUE(configured.error().Is(ErrorKind::DeadlineExceeded));
  // Must happen before Stop, because the handlers are still looping on this flag and would not
  // return.
  release = true;
  rest.reset();
  server_.Stop();
}

TEST_F(RestClientTest, StreamsABodyPieceByPieceAndCountsRequests) {
  server_.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    // The provider is called after the handler has returned, so its counter lives on the heap and
    // is owned by the lambda.
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider("application/json", [sent](size_t, httplib::DataSink& sink) {
      if (*sent == 3) {
        sink.done();
        return true;
      }
      // The post-increment puts the old value into the text, giving 0, 1 and 2; the following call
      // finds 3 and ends the body.
      std::string piece = "{\"n\":" + std::to_string((*sent)++) + "}\n";
      sink.write(piece.data(), piece.size());
      return true;
    });
  });
  server_.Start();
  struct Counter : RequestMetrics {
    std::mutex mu;
    std::vector<std::string> seen;
    void RequestDone(const std::string& code, const std::string& method, const std::string& host) override {
      // Locked so that the recorder does not depend on which thread reports a request.
      std::lock_guard lock(mu);
      seen.push_back(code + " " + method + " " + host);
    }
  };
  auto counter = std::make_shared<Counter>();
  RestConfig c = config();
  c.metrics = counter;
  // The client is a temporary that this test drops at the end of the statement, so the stream must
  // work without the caller holding on to it.
  auto stream = client(c)->Stream(Context::Background(), get("/stream"));
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string body;
  // An empty value marks the end of the body. Pieces are joined before comparing, because their
  // borders need not match the server's writes.
  while (true) {
    auto piece = (*stream)->Read(Context::Background());
    ASSERT_TRUE(piece);
    if (!*piece) break;
    body += **piece;
  }
  EXPECT_EQ(body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
  // c keeps the same counter. Nothing is expected to listen on this port, so the request fails
  // without an HTTP status and is counted under "<error>".
  c.host = "https://127.0.0.1:1";
  EXPECT_FALSE(client(c)->Do(Context::Background(), get("/x")));
  std::string host = "127.0.0.1:" + std::to_string(server_.port());
  // The stream counts as one request, however many pieces it delivered.
  EXPECT_EQ(counter->seen, (std::vector<std::string>{"200 GET " + host, "<error> GET 127.0.0.1:1"}));
}

}  // namespace
}  // namespace kube

namespace kube {
namespace {

// The two settings are refused at different points: contradictory TLS options when the client is
// built, a malformed token when a request is made.
TEST(RestClientConfigTest, RefusesUnsafeSettingsWithoutQuotingCredentials) {
  RestConfig both;
  both.host = "https://127.0.0.1:1";
  both.ca_data = "CA";
  both.insecure = true;
  auto refused = RestClient::New(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "specifying a root certificates file with the insecure flag is not allowed");

  RestConfig injected;
  injected.host = "https://127.0.0.1:1";
  // CR and LF end a header line, so sent as it stands this value would add a header of its own.
  // New accepts the config and Do refuses it before sending.
  injected.bearer_token = "abc\r\nX-Injected: 1";
  auto client = RestClient::New(injected);
  ASSERT_TRUE(client);
  auto result = (*client)->Do(Context::Background(), get("/api"));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("invalid header field value for \"Authorization\""), std::string::npos);
  // The message names the header but leaves out its value, which is a credential.
  EXPECT_EQ(result.error().Message().find("Injected"), std::string::npos);
}

}  // namespace
}  // namespace kube
