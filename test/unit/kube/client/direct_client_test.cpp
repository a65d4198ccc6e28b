// The direct client and REST mapper against a scripted HTTPS server: what goes on the
// wire (paths, queries, bodies, content types) and how answers are turned into results.
// Object semantics are exercised against kube-sim elsewhere.
#include "kube/client/direct_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/https_test_server.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using testing::HttpsTestServer;
using testing::TlsMaterial;

// Built on first use and kept for the whole process. The fixture's server and those the tests
// start themselves share this material, so each client trusts its server by taking the CA
// certificate from here as ca_data.
const TlsMaterial& tls() {
  static const TlsMaterial material;
  return material;
}

// One request as the server understood it, kept so that a test can check what was sent after the
// client call has returned.
struct Seen {
  std::string method;
  std::string target;  // path and query
  std::string content_type;
  std::string body;
};

// Serves discovery documents for a core and a custom group, and records each request to the object
// paths. The answer to those is a fixed one, so the tests here judge the request and not the
// effect it would have on stored objects.
class DirectClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/api", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"kind":"APIVersions","versions":["v1"]})", "application/json");
    });
    s.Get("/apis", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"kind":"APIGroupList","groups":[{"name":"example.com","versions":[
        {"groupVersion":"example.com/v1","version":"v1"}],"preferredVersion":{"groupVersion":"example.com/v1","version":"v1"}}]})",
                      "application/json");
    });
    s.Get("/api/v1", [this](const httplib::Request&, httplib::Response& res) {
      ++core_discoveries_;
      res.set_content(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
        {"name":"configmaps","singularName":"configmap","namespaced":true,"kind":"ConfigMap","verbs":["get","list"]},
        {"name":"namespaces","singularName":"namespace","namespaced":false,"kind":"Namespace","verbs":["get"]},
        {"name":"namespaces/status","singularName":"","namespaced":false,"kind":"Namespace","verbs":["get"]}]})",
                      "application/json");
    });
    s.Get("/apis/example.com/v1", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the 404 check, so failed discoveries are included.
      ++widget_discoveries_;
      if (!widgets_served_) {
        res.status = 404;
        res.set_content(
            R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"the server could not find the requested resource","reason":"NotFound","code":404})",
            "application/json");
        return;
      }
      res.set_content(R"({"kind":"APIResourceList","groupVersion":"example.com/v1","resources":[
        {"name":"widgets","singularName":"widget","namespaced":false,"kind":"Widget","verbs":["get"]},
        {"name":"widgets/status","singularName":"","namespaced":false,"kind":"Widget","verbs":["get"]}]})",
                      "application/json");
    });
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Rebuilt from the parsed request: path and parameters are already percent-decoded, and the
      // parameters are sorted by key, not in the order they were sent. Expected targets have to be
      // written that way.
      std::string target = req.path;
      char sep = '?';
      for (const auto& [k, v] : req.params) {
        target += sep + k + "=" + v;
        sep = '&';
      }
      seen_.push_back({req.method, target, req.get_header_value("Content-Type"), req.body});
      res.set_content(answer_, "application/json");
    };
    // These are regular expressions for the object paths only. The discovery paths above do not
    // match them, so discovery traffic never shows up in seen_.
    for (const char* pattern : {"/api/v1/namespaces/.*", "/apis/example.com/v1/widgets.*"}) {
      s.Get(pattern, record);
      s.Post(pattern, record);
      s.Put(pattern, record);
      s.Patch(pattern, record);
      s.Delete(pattern, record);
    }
    server_.Start();
    RestConfig config;
    config.host = server_.url();
    config.ca_data = tls().ca.cert_pem;
    client_ = *NewDirectClient(config);
  }

  // Returns a copy made under the lock, since the server's threads append to seen_. With nothing
  // recorded it gives an empty Seen, so a comparison fails plainly where back() on an empty vector
  // would be undefined.
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  HttpsTestServer server_{tls()};
  std::shared_ptr<DirectClient> client_;
  // The counters and the flag are atomic because handlers use them on server threads while the
  // test reads or sets them on its own.
  std::atomic<int> core_discoveries_{0};
  std::atomic<int> widget_discoveries_{0};
  std::atomic<bool> widgets_served_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Named "answer" so that a test can tell an object overwritten by the response from the one it
  // sent. It has no namespace either.
  std::string answer_ = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"answer","resourceVersion":"9"}})";
};

TEST_F(DirectClientTest, MapperDiscoversLazilyAndFindsKindsThatAppearLater) {
  auto ctx = Context::Background();
  auto cm = client_->Mapper().Mapping(ctx, {"", "v1", "ConfigMap"});
  ASSERT_TRUE(cm) << cm.error().Message();
  EXPECT_EQ(cm->resource.resource, "configmaps");
  EXPECT_TRUE(cm->namespaced);
  auto ns = client_->Mapper().Mapping(ctx, {"", "v1", "Namespace"});
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->resource.resource, "namespaces");  // not the status subresource
  EXPECT_FALSE(ns->namespaced);
  EXPECT_EQ(core_discoveries_.load(), 1);  // the second kind came from the cache

  // The group list advertises example.com/v1, but its resource list answers 404 for now. The
  // mapper has to turn that into "no matches" instead of passing the server's message on.
  auto missing = client_->Mapper().Mapping(ctx, {"example.com", "v1", "Widget"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message(), "no matches for kind \"Widget\" in version \"example.com/v1\"");

  widgets_served_ = true;  // the definition was created meanwhile
  // With the version left empty the mapper has to choose one; the group offers v1 alone and
  // prefers it, which is what gvk.version must report.
  auto widget = client_->Mapper().Mapping(ctx, {"example.com", "", "Widget"});
  ASSERT_TRUE(widget) << widget.error().Message();
  EXPECT_EQ(widget->resource.resource, "widgets");
  EXPECT_EQ(widget->gvk.version, "v1");

  auto gadget = client_->Mapper().Mapping(ctx, {"example.com", "v1", "Gadget"});
  ASSERT_FALSE(gadget);
  EXPECT_EQ(gadget.error().Message(), "no matches for kind \"Gadget\" in version \"example.com/v1\"");
  // The count goes to 1 with the 404, to 2 when Widget is found, and to 3 for Gadget, which the
  // list just fetched does not contain and which therefore causes a new fetch.
  EXPECT_EQ(widget_discoveries_.load(), 3);  // every miss asked the server again
}

TEST_F(DirectClientTest, SendsEachVerbToItsPathWithOptionsAndBody) {
  auto ctx = Context::Background();
  Json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "a b"}, {"namespace", "ns1"}}}};

  Json got = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  ASSERT_TRUE(client_->Get(ctx, {"ns1", "a b"}, got));
  // The space appears here because the server has decoded the path. On the wire it must be
  // escaped, as a raw space would end the target in the request line.
  EXPECT_EQ(last().target, "/api/v1/namespaces/ns1/configmaps/a b");
  EXPECT_EQ(GetName(got), "answer");  // replaced by the server's answer

  Json created = cm;
  ASSERT_TRUE(client_->Create(ctx, created, {.dry_run = false, .field_manager = "rulewarden"}));
  EXPECT_EQ(last().method, "POST");
  // Only the field manager is in the query: dry_run is false and so adds no parameter.
  EXPECT_EQ(last().target, "/api/v1/namespaces/ns1/configmaps?fieldManager=rulewarden");
  // Compared with cm and not with created, which the call may overwrite. Parsing first keeps key
  // order and whitespace out of the comparison.
  EXPECT_TRUE(DeepEqual(*ParseJson(last().body), cm));

  Json updated = cm;
  ASSERT_TRUE(client_->UpdateStatus(ctx, updated));
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().target, "/api/v1/namespaces/ns1/configmaps/a b/status");

  Json patched = cm;
  ASSERT_TRUE(client_->Patch(ctx, patched, {PatchType::Merge, R"({"data":{"k":"v"}})"}));
  EXPECT_EQ(last().method, "PATCH");
  EXPECT_EQ(last().content_type, "application/merge-patch+json");
  EXPECT_EQ(last().body, R"({"data":{"k":"v"}})");
  // Starts again from cm: an object overwritten by the fixed answer would have another name and no
  // namespace, and so address another path.
  patched = cm;
  ASSERT_TRUE(client_->Patch(ctx, patched, {PatchType::JSON, R"([{"op":"remove","path":"/data"}])"}));
  EXPECT_EQ(last().content_type, "application/json-patch+json");

  ASSERT_TRUE(client_->Delete(ctx, cm,
                              {.propagation_policy = "Foreground",
                               .preconditions = Preconditions{"uid-1", std::nullopt},
                               .grace_period_seconds = std::nullopt,
                               .dry_run = false}));
  EXPECT_EQ(last().method, "DELETE");
  // The options left unset, such as the grace period, must be absent from the body. A null member
  // or a false dry run would make the comparison fail.
  EXPECT_TRUE(DeepEqual(*ParseJson(last().body),
                        Json::parse(R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground",
                                        "preconditions":{"uid":"uid-1"}})")));

  // Must come before the update, which needs the resource list of example.com/v1 to learn the path
  // and the scope of Widget.
  widgets_served_ = true;
  Json widget = {
      {"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w"}, {"namespace", "ignored"}}}};
  ASSERT_TRUE(client_->Update(ctx, widget));
  EXPECT_EQ(last().target, "/apis/example.com/v1/widgets/w");  // cluster-scoped: no namespace

  // Without apiVersion and kind there is no resource to map to, so the call must fail as invalid.
  Json no_kind = {{"metadata", {{"name", "x"}}}};
  auto refused = client_->Create(ctx, no_kind);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsInvalid(refused.error()));
}

// Walks one list through four outcomes: two pages merged, a single page on request, a token that
// expires between pages, and an expired token that the caller supplied. The test runs its own
// server, since the answer depends on limit and continue.
TEST_F(DirectClientTest, ListFollowsEveryPageAndFallsBackWhenTheTokenExpires) {
  std::atomic<bool> expire_second_page{false};
  std::atomic<int> full_lists{0};
  server_.Stop();
  HttpsTestServer pages(tls());
  pages.server().Get("/api/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"resources":[{"name":"configmaps","namespaced":true,"kind":"ConfigMap"}]})",
                    "application/json");
  });
  pages.server().Get("/api/v1/namespaces/ns1/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_param_value("labelSelector"), "app in (a,b)");
    std::string cont = req.get_param_value("continue");
    // The parameters tell the requests apart. No limit means the full list used as a fallback, a
    // limit without continue is the first page, and a limit with continue is the second.
    if (req.get_param_value("limit").empty()) {
      ++full_lists;
      res.set_content(R"({"metadata":{"resourceVersion":"50"},"items":[{"metadata":{"name":"all"}}]})",
                      "application/json");
    } else if (cont.empty()) {
      // The caller's resource version belongs to the first page only; the pages after it are tied
      // to their snapshot by the token.
      EXPECT_EQ(req.get_param_value("resourceVersion"), "0");
      res.set_content(R"({"metadata":{"resourceVersion":"40","continue":"p2"},"items":[{"metadata":{"name":"a"}}]})",
                      "application/json");
    } else if (expire_second_page) {
      EXPECT_EQ(req.get_param_value("resourceVersion"), "");  // never sent with continue
      res.status = 410;
      res.set_content(R"({"kind":"Status","reason":"Expired","message":"continue token expired","code":410})",
                      "application/json");
    } else {
      res.set_content(
          R"({"metadata":{"resourceVersion":"40"},"items":[{"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"b"}}]})",
          "application/json");
    }
  });
  pages.Start();
  RestConfig config;
  config.host = pages.url();
  config.ca_data = tls().ca.cert_pem;
  auto client = *NewDirectClient(config);
  ListOptions options;
  options.namespace_name = "ns1";
  options.label_selector = "app in (a,b)";
  options.limit = 1;
  options.resource_version = "0";

  Json list = {{"apiVersion", "v1"}, {"kind", "ConfigMapList"}};
  ASSERT_TRUE(client->List(Context::Background(), list, options));
  EXPECT_EQ(GetResourceVersion(list), "40");
  EXPECT_EQ(list["kind"], "ConfigMapList");
  // The first page carried the token "p2". In a merged list it would tell the caller that more
  // items remain.
  EXPECT_EQ(NestedField(list, {"metadata", "continue"}), nullptr);
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["kind"], "ConfigMap");  // filled in where the server left it out
  EXPECT_EQ(list["items"][0]["apiVersion"], "v1");
  EXPECT_EQ(GetName(list["items"][1]), "b");

  // Now the token is left in the list for the caller to go on with. The list object is reused, so
  // a size of 1 also shows that items are replaced and not appended to the two from before.
  options.single_page = true;
  ASSERT_TRUE(client->List(Context::Background(), list, options));
  EXPECT_EQ(NestedStringOr(list, {"metadata", "continue"}), "p2");
  EXPECT_EQ(list["items"].size(), 1u);

  options.single_page = false;
  // The first page with "a" still arrives and then the second gives 410. The client starts over
  // without a limit, and the result holds "all" at version 50 alone: keeping "a" from version 40
  // would mix two snapshots.
  expire_second_page = true;
  ASSERT_TRUE(client->List(Context::Background(), list, options));
  EXPECT_EQ(full_lists.load(), 1);
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(GetName(list["items"][0]), "all");
  EXPECT_EQ(GetResourceVersion(list), "50");

  // The caller's own token is the caller's to renew: its expiry is reported, not papered over.
  options.continue_token = "p2";
  // The resource version "0" is still set in options, so the handler's check also covers a token
  // given by the caller: the two must not be sent together. The count of full lists stays at 1
  // because no fallback is made.
  auto own_token = client->List(Context::Background(), list, options);
  ASSERT_FALSE(own_token.has_value());
  EXPECT_TRUE(IsGone(own_token.error()));
  EXPECT_EQ(full_lists.load(), 1);
}

// Follows a watch from the request's query to its end. The server sends three ordinary events and
// then an ERROR event, which must surface as a failed Next and not as an event.
TEST_F(DirectClientTest, WatchYieldsEventsAcrossChunksAndEndsWithErrorStatus) {
  server_.Stop();
  HttpsTestServer watch(tls());
  std::string query;
  watch.server().Get("/api/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"resources":[{"name":"configmaps","namespaced":true,"kind":"ConfigMap"}]})",
                    "application/json");
  });
  watch.server().Get("/api/v1/configmaps", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [k, v] : req.params) query += k + "=" + v + ";";
    // Events cut at awkward places, as a proxy may deliver them.
    auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
        R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"a","resourceVersion":"11"}}})"
        "\n"
        R"({"type":"MODIF)",
        R"(IED","object":{"kind":"ConfigMap","metadata":{"name":"a","resourceVersion":"12"}}})"
        "\n",
        R"({"type":"BOOKMARK","object":{"kind":"ConfigMap","metadata":{"resourceVersion":"13"}}})"
        "\n",
        R"J({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure","message":"too old resource version: 5 (10)","reason":"Expired","code":410}})J"
        "\n"});
    // The provider runs after this handler has returned, so the pieces and the position are held
    // by shared pointers copied into it; references to locals would dangle.
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("application/json", [pieces, next](size_t, httplib::DataSink& sink) {
      if (*next == pieces->size()) {
        sink.done();
        return true;
      }
      const std::string& piece = (*pieces)[(*next)++];
      sink.write(piece.data(), piece.size());
      // The pause makes it likely that the pieces reach the client in separate reads, so that
      // "MODIF" and "IED" have to be joined from its buffer.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return true;
    });
  });
  watch.Start();
  RestConfig config;
  config.host = watch.url();
  config.ca_data = tls().ca.cert_pem;
  auto client = *NewDirectClient(config);
  WatchOptions options;
  options.resource_version = "10";
  options.allow_watch_bookmarks = true;
  options.timeout_seconds = 300;
  options.label_selector = "app=web";
  auto stream = client->Watch(Context::Background(), {"", "v1", "ConfigMapList"}, options);
  ASSERT_TRUE(stream) << stream.error().Message();
  std::vector<std::string> seen;
  Result<std::optional<WatchEvent>> event;
  // Stops on an error or on an empty optional, which is how a watch ends cleanly. The check after
  // the loop accepts only the error.
  while ((event = (*stream)->Next(Context::Background())) && *event) {
    seen.push_back((*event)->type + "@" + GetResourceVersion((*event)->object));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED@11", "MODIFIED@12", "BOOKMARK@13"}));
  ASSERT_FALSE(event);
  EXPECT_TRUE(IsGone(event.error()));
  EXPECT_EQ(event.error().Message(), "too old resource version: 5 (10)");
  // The parameters are in key order, as the server's map yields them. "watch=true" comes from the
  // client itself and is not among the options set above.
  EXPECT_EQ(query, "allowWatchBookmarks=true;labelSelector=app=web;resourceVersion=10;timeoutSeconds=300;watch=true;");
}

TEST_F(DirectClientTest, CancellingEndsAWatchThatIsWaitingForEvents) {
  server_.Stop();
  HttpsTestServer quiet(tls());
  std::atomic<bool> stop{false};
  quiet.server().Get("/api/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"resources":[{"name":"configmaps","namespaced":true,"kind":"ConfigMap"}]})",
                    "application/json");
  });
  quiet.server().Get("/api/v1/configmaps", [&](const httplib::Request&, httplib::Response& res) {
    // Sends no bytes and merely returns true every 10 ms, which keeps the response open without an
    // event. Next therefore has nothing to return until something else ends it.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (stop) sink.done();
      return true;
    });
  });
  quiet.Start();
  RestConfig config;
  config.host = quiet.url();
  config.ca_data = tls().ca.cert_pem;
  auto client = *NewDirectClient(config);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto stream = client->Watch(ctx, {"", "v1", "ConfigMap"});
  ASSERT_TRUE(stream) << stream.error().Message();
  // Cancels from a second thread, because this one is inside Next by then. The 100 ms give Next
  // time to start waiting, so the test covers waking a blocked read and not just a context that
  // was cancelled beforehand.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto event = (*stream)->Next(ctx);
  ASSERT_FALSE(event);
  EXPECT_TRUE(event.error().Is(ErrorKind::Canceled)) << event.error().Message();
  // Until this is set the provider never calls done, so the response would have no end of its own.
  stop = true;
}

}  // namespace
}  // namespace kube
