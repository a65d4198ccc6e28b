// The client against kube-sim over TLS, with the kubeconfig kube-sim writes.
#include <gtest/gtest.h>

#include <thread>

#include "kube/cache/list_watcher.h"
#include "kube/client/config_lookup.h"
#include "kube/client/direct_client.h"
#include "kube/client/kubeconfig.h"
#include "support/cannot_run.h"
#include "support/kube_sim_process.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using testing::KubeSimProcess;

// Sets the flag source alone and leaves the other fields of ConfigSources at their defaults.
ConfigSources flagOnly(const std::string& kubeconfig) {
  ConfigSources sources;
  sources.kubeconfig_flag = kubeconfig;
  return sources;
}

// Shares one simulator process across the suite and gives each test a new client. Objects created
// by one test stay on the server for the next ones, so the tests keep apart by object name (crud,
// faulty, watched, slow) or by namespace (paged). A new test has to do the same, or its Create
// meets an existing object.
class KubeSimClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves sim_ null, which SetUp reads as "not built".
    if (!KubeSimProcess::Available()) return;
    sim_ = new KubeSimProcess();  // one server for the suite: start-up is the slow part
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when no server was started.
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    // The null check has to come first, because the lines below dereference sim_.
    if (sim_ == nullptr) SKIP_OR_FAIL_UNDER_CI("kube-sim is not built");
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
    // client_ without checking it.
    ASSERT_TRUE(sim_->Ready()) << sim_->Error();
    auto config = LoadRestConfig(flagOnly(sim_->KubeconfigPath()));
    ASSERT_TRUE(config) << config.error().Message();
    config_ = *config;
    auto client = NewDirectClient(config_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
    // Faults and delays live in the shared server and outlast the test that set them. The
    // hung-request test, for example, leaves a 3000 ms delay on configmap gets, which would slow
    // whichever test ran next.
    ASSERT_TRUE(admin("DELETE", "/sim/faults", Json::object()));
    ASSERT_TRUE(admin("POST", "/sim/latency", {{"milliseconds", 0}}));
  }

  // Drives the simulator's /sim/ endpoints through the client's own REST layer, so control
  // requests use the same TLS setup and credentials as the requests under test. The result is
  // returned rather than asserted here, so that a failure stops the calling test.
  Result<Json> admin(const std::string& method, const std::string& path, const Json& body) {
    RestRequest request;
    request.method = method;
    request.path = path;
    // The body argument is ignored for GET and DELETE; SetUp passes an empty object with DELETE
    // just to fill the parameter.
    if (method != "GET" && method != "DELETE") request.body = DumpJson(body);
    return client_->Rest()->DoJson(Context::Background(), request);
  }

  // Builds a ConfigMap in the default namespace. The suite label is what the list test selects on,
  // and the paged test overwrites the namespace afterwards.
  static Json configMap(const std::string& name, Json data = Json::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"suite", "client"}}}}},
            {"data", std::move(data)}};
  }

  // Takes the token of the first user in the kubeconfig that the simulator wrote. It needs a
  // running simulator and a file with at least one user, since neither is checked here.
  static std::string token() {
    auto kubeconfig = LoadKubeconfigFile(sim_->KubeconfigPath());
    return kubeconfig->users.begin()->second.token;
  }

  // Static because SetUpTestSuite runs before any fixture object exists; null means that no
  // simulator is available.
  static KubeSimProcess* sim_;
  // Kept beside the client so that a test can copy it, change one setting and build a second
  // client.
  RestConfig config_;
  std::shared_ptr<DirectClient> client_;
};

KubeSimProcess* KubeSimClientTest::sim_ = nullptr;

// Takes one ConfigMap through its whole life. Create, Update and Patch write the server's answer
// back into the Json they are given, and the later steps depend on that: the UID and
// resourceVersion read from cm were not in the object as built.
TEST_F(KubeSimClientTest, CrudRoundTripOnABuiltInKind) {
  auto ctx = Context::Background();
  Json cm = configMap("crud", {{"a", "1"}});
  ASSERT_TRUE(client_->Create(ctx, cm)) << "create";
  EXPECT_FALSE(GetUID(cm).empty());
  // Saved now, because the update further down must be seen to move the version on.
  std::string first_rv = GetResourceVersion(cm);

  // cm carries server-set metadata by now, so a fresh object is built that shares nothing but the
  // name and namespace with the stored one.
  Json again = configMap("crud");
  auto duplicate = client_->Create(ctx, again);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(IsAlreadyExists(duplicate.error()));
  // Both conditions are HTTP 409, so the code alone cannot tell them apart; the reason in the
  // Status does.
  EXPECT_FALSE(IsConflict(duplicate.error()));
  EXPECT_EQ(duplicate.error().Message(), "configmaps \"crud\" already exists");

  // Get learns which resource to ask for from the apiVersion and kind already in the output
  // object, so both must be filled in beforehand.
  Json got = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  ASSERT_TRUE(client_->Get(ctx, {"default", "crud"}, got));
  EXPECT_EQ(GetUID(got), GetUID(cm));

  got["data"]["b"] = "2";
  // Copied before the update, so it keeps the old resourceVersion. Updating got moves the server
  // on, and writing stale then fails the optimistic concurrency check.
  Json stale = got;
  ASSERT_TRUE(client_->Update(ctx, got));
  EXPECT_NE(GetResourceVersion(got), first_rv);
  auto conflict = client_->Update(ctx, stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsConflict(conflict.error()));
  EXPECT_EQ(conflict.error().Message(),
            "Operation cannot be fulfilled on configmaps \"crud\": the object has been modified; please apply "
            "your changes to the latest version and try again");

  // In a merge patch null removes a key. The data was {a:1, b:2}; adding c and nulling a leaves
  // {b:2, c:3}.
  ASSERT_TRUE(client_->Patch(ctx, got, {PatchType::Merge, R"({"data":{"c":"3","a":null}})"}));
  EXPECT_TRUE(DeepEqual(got["data"], Json::parse(R"({"b":"2","c":"3"})")));
  // A JSON Patch replace needs an existing path, which holds because b survived the merge patch.
  ASSERT_TRUE(client_->Patch(ctx, got, {PatchType::JSON, R"([{"op":"replace","path":"/data/b","value":"two"}])"}));
  EXPECT_EQ(got["data"]["b"], "two");

  DeleteOptions background;
  background.propagation_policy = "Background";
  ASSERT_TRUE(client_->Delete(ctx, got, background));
  Json gone = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  auto missing = client_->Get(ctx, {"default", "crud"}, gone);
  ASSERT_FALSE(missing);
  // Wrapping adds text in front of the message but must keep the kind, so callers can still test
  // for NotFound after adding context.
  EXPECT_TRUE(IsNotFound(Wrap(missing.error(), "failed to get agent details")));
  EXPECT_EQ(missing.error().Message(), "configmaps \"crud\" not found");
}

// With five objects and a limit of 2 the server needs three pages (2, 2 and 1), and a single List
// call must follow the continue tokens and gather them into one result.
TEST_F(KubeSimClientTest, ListSelectsAndPagesThroughEverything) {
  auto ctx = Context::Background();
  for (int i = 0; i < 5; ++i) {
    Json cm = configMap("page-" + std::to_string(i));
    // Even numbers are 0, 2 and 4, odd ones 1 and 3; the second half of the test relies on this
    // split.
    cm["metadata"]["labels"]["parity"] = i % 2 == 0 ? "even" : "odd";
    ASSERT_TRUE(client_->Create(ctx, cm));
  }
  Json list = {{"apiVersion", "v1"}, {"kind", "ConfigMapList"}};
  ListOptions options;
  options.namespace_name = "default";
  // The parity term keeps out ConfigMaps that other tests left in the same namespace, as they
  // carry the suite label too.
  options.label_selector = "parity in (even,odd),suite=client";
  options.limit = 2;
  ASSERT_TRUE(client_->List(ctx, list, options));
  // Collected into a set so that the comparison does not depend on the order of the items.
  std::set<std::string> names;
  for (const auto& item : list["items"]) names.insert(GetName(item));
  EXPECT_EQ(names, (std::set<std::string>{"page-0", "page-1", "page-2", "page-3", "page-4"}));
  EXPECT_FALSE(GetResourceVersion(list).empty());

  // The label selector leaves page-1 and page-3, and the field selector narrows that to page-3.
  // Since list is reused, a size of 1 also shows that List replaces the earlier five items instead
  // of appending to them.
  options.label_selector = "parity=odd";
  options.field_selector = "metadata.name=page-3";
  ASSERT_TRUE(client_->List(ctx, list, options));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(GetName(list["items"][0]), "page-3");
}

// Plants a fault for the next configmap get, runs that get and checks both kind and code, once per
// row. A fault is used up by one request, so rows do not affect each other. The 429 row gives no
// retryAfterSeconds and reaches the caller as an error, unlike the 429 at the end.
TEST_F(KubeSimClientTest, EveryInjectedErrorCodeMapsToItsKind) {
  struct Case {
    int code;
    ErrorKind kind;
  } cases[] = {
      {400, ErrorKind::BadRequest},
      {401, ErrorKind::Unauthorized},
      {403, ErrorKind::Forbidden},
      {404, ErrorKind::NotFound},
      {405, ErrorKind::MethodNotAllowed},
      {409, ErrorKind::Conflict},
      {410, ErrorKind::Gone},
      {413, ErrorKind::RequestEntityTooLarge},
      {415, ErrorKind::UnsupportedMediaType},
      {422, ErrorKind::Invalid},
      {429, ErrorKind::TooManyRequests},
      {500, ErrorKind::InternalError},
      {503, ErrorKind::ServiceUnavailable},
      {504, ErrorKind::Timeout},
  };
  // The object really exists, so the 404 row can come from the fault alone, and the final get has
  // something to find.
  Json cm = configMap("faulty");
  ASSERT_TRUE(client_->Create(Context::Background(), cm));
  for (const auto& c : cases) {
    ASSERT_TRUE(admin("POST", "/sim/faults",
                      {{"verb", "get"}, {"resource", "configmaps"}, {"code", c.code}, {"message", "injected"}}));
    Json got = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
    auto result = client_->Get(Context::Background(), {"default", "faulty"}, got);
    ASSERT_FALSE(result) << c.code;
    EXPECT_EQ(result.error().Kind(), c.kind) << c.code << ": " << result.error().Message();
    EXPECT_EQ(result.error().Code(), c.code);
  }
  // A 429 with Retry-After is retried; the fault's one use is spent on the first try.
  ASSERT_TRUE(admin("POST", "/sim/faults",
                    {{"verb", "get"}, {"resource", "configmaps"}, {"code", 429}, {"retryAfterSeconds", 0}}));
  // Zero seconds lets the retry follow at once; the second try meets no fault and returns the
  // object, so the caller sees plain success.
  Json got = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  EXPECT_TRUE(client_->Get(Context::Background(), {"default", "faulty"}, got));
}

// Runs through four ways a watch can go: live events, resuming after a drop, a clean end at the
// server's timeout, and a start version the server can no longer serve. The resumed watch starts
// from the version of the last event received, so nothing that happened in between is lost or
// repeated.
TEST_F(KubeSimClientTest, WatchResumesFromTheLastResourceVersionSeen) {
  auto ctx = Context::Background();
  Json cm = configMap("watched", {{"n", "0"}});
  ASSERT_TRUE(client_->Create(ctx, cm));
  WatchOptions options;
  options.namespace_name = "default";
  options.field_selector = "metadata.name=watched";
  // Starting at the version Create returned leaves the creation itself out, so the first event is
  // the first update.
  options.resource_version = GetResourceVersion(cm);
  options.allow_watch_bookmarks = true;
  auto stream = client_->Watch(ctx, {"", "v1", "ConfigMap"}, options);
  ASSERT_TRUE(stream) << stream.error().Message();
  // Update writes the new resourceVersion back into cm, so the next round can update again without
  // a Get in between.
  for (int n = 1; n <= 2; ++n) {
    cm["data"]["n"] = std::to_string(n);
    ASSERT_TRUE(client_->Update(ctx, cm));
  }
  std::string last_rv;
  for (int n = 1; n <= 2; ++n) {
    auto event = (*stream)->Next(ctx);
    // Next has three outcomes: an error, an empty value at the end of the stream, or an event. The
    // message tells the first two apart when this fails.
    ASSERT_TRUE(event && *event) << (event ? "stream ended" : event.error().Message());
    EXPECT_EQ((*event)->type, "MODIFIED");
    EXPECT_EQ((*event)->object["data"]["n"], std::to_string(n));
    last_rv = GetResourceVersion((*event)->object);
  }
  // Closed before the next two writes, so they can reach the test only by replay from a resource
  // version.
  stream->reset();  // the watch drops

  cm["data"]["n"] = "3";
  ASSERT_TRUE(client_->Update(ctx, cm));
  ASSERT_TRUE(client_->Delete(ctx, cm));
  // last_rv belongs to the event with n=2, so the replay holds the update to 3 and then the
  // deletion.
  options.resource_version = last_rv;
  // The list kind is given here where the first watch named the item kind; both lead to the same
  // resource.
  auto resumed = client_->Watch(ctx, {"", "v1", "ConfigMapList"}, options);
  ASSERT_TRUE(resumed) << resumed.error().Message();
  std::vector<std::string> seen;
  // Counts real events, not bookmarks. If the stream ends or fails early, the assertion inside
  // stops the loop instead of letting it spin.
  while (seen.size() < 2) {
    auto event = (*resumed)->Next(ctx);
    ASSERT_TRUE(event && *event);
    if ((*event)->type == "BOOKMARK") continue;
    // A DELETED event carries the object's last state, so n still reads 3.
    seen.push_back((*event)->type + ":" + NestedStringOr((*event)->object, {"data", "n"}));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"MODIFIED:3", "DELETED:3"}));

  // The server's timeout ends the stream cleanly: no error, just its end.
  WatchOptions short_lived;
  // No object has the selected name, so no event can arrive before the one-second timeout.
  short_lived.namespace_name = "default";
  short_lived.field_selector = "metadata.name=nothing-here";
  short_lived.timeout_seconds = 1;
  auto timed = client_->Watch(ctx, {"", "v1", "ConfigMap"}, short_lived);
  ASSERT_TRUE(timed) << timed.error().Message();
  auto end = (*timed)->Next(ctx);
  ASSERT_TRUE(end) << end.error().Message();
  EXPECT_FALSE(*end);

  // options still holds last_rv, which worked before and is too old once the history is gone.
  // Opening the watch succeeds all the same; the 410 shows up on the first Next, so callers must
  // look for it there and then list again.
  ASSERT_TRUE(admin("POST", "/sim/forget-history", Json::object()));
  auto expired = client_->Watch(ctx, {"", "v1", "ConfigMap"}, options);
  ASSERT_TRUE(expired) << expired.error().Message();
  auto error = (*expired)->Next(ctx);
  ASSERT_FALSE(error);
  EXPECT_TRUE(IsGone(error.error())) << error.error().Message();
}

// Uses one client before and after the definition exists. The first Create fails because the kind
// has no mapping; the same call must work later, so a failed lookup may not be remembered for
// good.
TEST_F(KubeSimClientTest, KindOfACustomResourceDefinitionCreatedAtRunTimeBecomesUsable) {
  auto ctx = Context::Background();
  Json widget = {
      {"apiVersion", "example.com/v1"}, {"kind", "Widget"}, {"metadata", {{"name", "w1"}}}, {"spec", {{"size", 3}}}};
  // The failing call gets a copy, so widget stays as written for the second try.
  Json attempt = widget;
  auto unknown = client_->Create(ctx, attempt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsNotFound(unknown.error()));
  EXPECT_EQ(unknown.error().Message(), "no matches for kind \"Widget\" in version \"example.com/v1\"");

  // Cluster scope matches the widget, which names no namespace. The preserve-unknown-fields schema
  // lets spec.size through without declaring it, and the status subresource gives UpdateStatus an
  // endpoint to write to.
  Json crd = Json::parse(R"({
    "apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
    "metadata": {"name": "widgets.example.com"},
    "spec": {"group": "example.com", "scope": "Cluster",
      "names": {"plural": "widgets", "singular": "widget", "kind": "Widget", "listKind": "WidgetList"},
      "versions": [{"name": "v1", "served": true, "storage": true,
        "schema": {"openAPIV3Schema": {"type": "object", "x-kubernetes-preserve-unknown-fields": true}},
        "subresources": {"status": {}}}]}})");
  ASSERT_TRUE(client_->Create(ctx, crd));

  ASSERT_TRUE(client_->Create(ctx, widget)) << "after the definition";
  EXPECT_EQ(GetGeneration(widget), 1);
  widget["status"] = {{"ready", true}};
  ASSERT_TRUE(client_->UpdateStatus(ctx, widget));
  EXPECT_EQ(widget["status"]["ready"], true);
  // Generation follows changes to the spec, so a write through the status subresource leaves it at
  // 1.
  EXPECT_EQ(GetGeneration(widget), 1);
}

// The server holds each configmap get for 3000 ms, far longer than the 300 ms deadline and the 200
// ms wait before cancelling. Whatever ends the calls early is therefore the context, and the error
// kind must tell which of the two it was.
TEST_F(KubeSimClientTest, DeadlineAndCancellationCutAHungRequest) {
  Json cm = configMap("slow");
  ASSERT_TRUE(client_->Create(Context::Background(), cm));
  ASSERT_TRUE(admin("POST", "/sim/latency", {{"milliseconds", 3000}, {"verb", "get"}, {"resource", "configmaps"}}));

  auto [deadline_ctx, release] = WithTimeout(Context::Background(), 300ms);
  Json got = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
  auto timed_out = client_->Get(deadline_ctx, {"default", "slow"}, got);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrorKind::DeadlineExceeded)) << timed_out.error().Message();

  auto [cancel_ctx, cancel] = WithCancel(Context::Background());
  // Get blocks this thread, so cancelling has to come from another one. The jthread is declared
  // after cancel and joins when it is destroyed, so the captured reference stays valid while the
  // thread runs.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto cancelled = client_->Get(cancel_ctx, {"default", "slow"}, got);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Canceled)) << cancelled.error().Message();
}

// One client is kept throughout, so the second List can succeed only if the client reads the token
// file again by itself.
TEST_F(KubeSimClientTest, RotatedTokenFileIsReadAgainAfterUnauthorized) {
  std::string token_file = sim_->Dir().Write("rotating-token", "expired-token\n");
  RestConfig rotating = config_;
  // With the inline token cleared, the bearer token has to come from the file.
  rotating.bearer_token.clear();
  rotating.bearer_token_file = token_file;
  auto client = *NewDirectClient(rotating);
  Json list = {{"apiVersion", "v1"}, {"kind", "NamespaceList"}};
  auto denied = client->List(Context::Background(), list);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(IsUnauthorized(denied.error()));
  // Error text often ends up in logs, so it must not quote the token.
  EXPECT_EQ(denied.error().Message().find("expired-token"), std::string::npos);

  // The file ends in a newline, as the first one did, and the client has to strip it before the
  // token can go into a header.
  sim_->Dir().Write("rotating-token", token() + "\n");  // the kubelet rotates the file
  auto allowed = client->List(Context::Background(), list);
  EXPECT_TRUE(allowed) << allowed.error().Message();
}

// The user entry holds no token, just a command to run. The script exits with 2 unless its first
// argument is "token" and prints the credential from SIM_TOKEN, so a successful List shows that
// arguments, environment and output were all handled.
TEST_F(KubeSimClientTest, ExecPluginFromKubeconfigAuthenticates) {
  // The script text starts right after the opening parenthesis because "#!" must be the first two
  // bytes of the file.
  std::string plugin = sim_->Dir().Write("plugin.sh", R"(#!/bin/sh
test "$1" = "token" || exit 2
printf '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"%s"}}' "$SIM_TOKEN"
)",
                                         true);
  auto sim_config = *LoadKubeconfigFile(sim_->KubeconfigPath());
  std::string server = sim_config.clusters.begin()->second.server;
  // Both ca.crt and ./plugin.sh are relative and resolve against the directory of this kubeconfig,
  // where the two files are written.
  std::string kubeconfig = sim_->Dir().Write("exec-kubeconfig", R"(apiVersion: v1
kind: Config
current-context: exec
clusters:
- name: sim
  cluster:
    server: )" + server + R"(
    certificate-authority: ca.crt
users:
- name: plugin
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./plugin.sh
      args: [token]
      env: [{name: SIM_TOKEN, value: ")" + token() + R"("}]
      interactiveMode: Never
contexts:
- name: exec
  context: {cluster: sim, user: plugin}
)");
  // Has to be in place before the client is built from this kubeconfig. The loaded data is already
  // base64-decoded, so it can be written out as a PEM file.
  sim_->Dir().Write("ca.crt", sim_config.clusters.begin()->second.certificate_authority_data);
  auto config = LoadRestConfig(flagOnly(kubeconfig));
  ASSERT_TRUE(config) << config.error().Message();
  auto client = *NewDirectClient(*config);
  Json list = {{"apiVersion", "v1"}, {"kind", "NamespaceList"}};
  auto listed = client->List(Context::Background(), list);
  EXPECT_TRUE(listed) << listed.error().Message();
  (void)plugin;
}

TEST_F(KubeSimClientTest, DiscoveryReportsVersionAndGroups) {
  DiscoveryClient discovery(client_->Rest());
  auto version = discovery.ServerVersion(Context::Background());
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_TRUE(version->git_version.starts_with("v1.")) << version->git_version;
  auto groups = discovery.ServerGroups(Context::Background());
  ASSERT_TRUE(groups);
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(groups->empty());
  EXPECT_EQ(groups->front().name, "");
  EXPECT_EQ(groups->front().preferred_version, "v1");
  bool has_apiextensions = false;
  // Scans the whole list, since the test assumes a position for the first group alone.
  for (const auto& g : *groups) has_apiextensions |= g.name == "apiextensions.k8s.io";
  EXPECT_TRUE(has_apiextensions);
}

// Records a list's items; the first page's arrival expires the server's history, so the
// continue token of the next page is refused.
struct ExpiringConsumer : ListConsumer {
  // Runs in the middle of the listing, between two pages; the test uses it to change the server
  // while the lister still holds a continue token.
  std::function<void()> after_first_page;
  std::vector<std::string> names;
  int restarts = 0;
  void Item(Json item) override {
    names.push_back(GetName(item));
    // Two names equal one full page at the test's limit of 2. The restarts check keeps the hook
    // from running again when the second pass reaches two names, which would create page-late
    // twice and expire the new token as well.
    if (names.size() == 2 && restarts == 0) after_first_page();
  }
  // Drops what the abandoned pass delivered; otherwise page-0 and page-1 would be recorded twice.
  void Restart() override {
    ++restarts;
    names.clear();
  }
};

// The first page brings page-0 and page-1, then the hook makes the continue token stale. The
// lister must answer the refusal by calling Restart and listing again from the beginning, rather
// than returning an error or a list with a gap.
TEST_F(KubeSimClientTest, PagedListerStartsOverWhenItsContinueTokenExpires) {
  auto ctx = Context::Background();
  // A separate namespace keeps ConfigMaps of other tests out, which the exact comparison at the
  // end needs.
  Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "paged"}}}};
  ASSERT_TRUE(client_->Create(ctx, ns));
  for (int i = 0; i < 5; ++i) {
    Json cm = configMap("page-" + std::to_string(i));
    cm["metadata"]["namespace"] = "paged";
    ASSERT_TRUE(client_->Create(ctx, cm));
  }
  auto lister = NewClientListerWatcher(*client_, {"", "v1", "ConfigMap"});
  ExpiringConsumer consumer;
  consumer.after_first_page = [&] {
    // Created before the history is dropped, so the second pass must include it. Its presence in
    // the result shows that the list was read afresh and not stitched together from two states.
    Json late = configMap("page-late");
    late["metadata"]["namespace"] = "paged";
    ASSERT_TRUE(client_->Create(ctx, late));
    ASSERT_TRUE(admin("POST", "/sim/forget-history", Json::object()));
  };
  ListOptions options;
  options.namespace_name = "paged";
  options.limit = 2;
  auto listed = lister->List(ctx, options, consumer);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(consumer.restarts, 1);
  // Compared in order of arrival; page-late comes last because "l" sorts after the digits.
  EXPECT_EQ(consumer.names, (std::vector<std::string>{"page-0", "page-1", "page-2", "page-3", "page-4", "page-late"}));
  EXPECT_FALSE(listed->resourceVersion.empty());
}

}  // namespace
}  // namespace kube
