// What the agent promises about hostile surroundings, checked on the real binary and on
// kube-sim over TLS: a server that cannot prove its identity gets no request; credentials
// (a bearer token, a client key, an exec plugin's output) reach no log line even at debug
// level; the exec plugin runs without a shell; and hostile content (deep nesting, huge or
// endless input, NUL bytes, invalid UTF-8) in an intent, a kubeconfig or a request body
// gets a clear error, never a crash nor an unbounded allocation.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kube/client/base64.h"
#include "support/agent_process.h"
#include "support/agent_suite.h"
#include "support/eventually.h"
#include "support/samples.h"
#include "support/tls_material.h"

namespace rulewarden {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using kube::Json;
using kube::testing::AgentProcess;
using kube::testing::eventually;

const kube::GroupVersionKind kOpaPolicy{"intents.orrin.corvex.io", "v1alpha1", "OpaPolicy"};

class SecurityTest : public kube::testing::AgentSuite<SecurityTest> {
 protected:
  void SetUp() override {
    AgentSuite::SetUp();
    if (setUpStopped()) return;
    createAgentNamespace("uid-security");
  }

  std::unique_ptr<AgentProcess> startAgent(const std::string& kubeconfig) {
    return AgentSuite::startAgent({"-metrics-addr=0", "-log-level=debug"}, kubeconfig);
  }

  // A kubeconfig for kube-sim with the given user entry (YAML, indented under "user:").
  std::string kubeconfigWithUser(const std::string& name, const std::string& user) {
    auto config = sim_->RestConfig();
    EXPECT_TRUE(config);
    std::string text = "apiVersion: v1\nkind: Config\nclusters:\n- name: sim\n  cluster:\n    server: " + config->host +
                       "\n    certificate-authority-data: " + kube::Base64Encode(config->ca_data) +
                       "\ncontexts:\n- name: sim\n  context: {cluster: sim, user: u}\ncurrent-context: sim\n"
                       "users:\n- name: u\n  user:\n" +
                       user;
    return sim_->Dir().Write(name, text);
  }

  Json opaPolicy(const std::string& name, const std::string& policy_text) {
    Json policy = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
    policy["metadata"]["name"] = name;
    policy["spec"]["policy"] = policy_text;
    return policy;
  }

  // The intent's status; null when it cannot be read or has none.
  Json status(const std::string& name) {
    Json obj = Json::object();
    kube::SetGVK(obj, kOpaPolicy);
    if (!client_->Get(ctx_, {"", name}, obj) || !obj.contains("status")) return nullptr;
    return obj["status"];
  }

  std::string computedState(const std::string& name) { return kube::NestedStringOr(status(name), {"computedState"}); }

  // Makes the agent do real work under these credentials: an intent applied and settled.
  void expectWorks(AgentProcess& agent, const std::string& name) {
    ASSERT_TRUE(agent.WaitForRecord("Starting the Cmd.", 60s)) << agent.Log();
    Json definition = kube::testing::ReadSample("policydefinition-k8srequiredlabels.json");
    // Shared by every intent of a test: a second call finds it there already.
    auto defined = client_->Create(ctx_, definition);
    ASSERT_TRUE(defined || kube::IsAlreadyExists(defined.error())) << defined.error().Message();
    Json policy = kube::testing::ReadSample("opapolicy-k8srequiredlabels.json");
    policy["metadata"]["name"] = name;
    Json constraint = *kube::ParseJson(policy["spec"]["policy"].get<std::string>());
    constraint["metadata"]["name"] = name;
    policy["spec"]["policy"] = constraint.dump();
    ASSERT_TRUE(client_->Create(ctx_, policy));
    EXPECT_TRUE(eventually([&] { return computedState(name) == "Complete"; }, 60s)) << agent.Log();
  }
};

TEST_F(SecurityTest, TlsIsRefusedOnAWrongCaOrAWrongNameAndNoRequestIsServed) {
  auto good = sim_->RestConfig();
  ASSERT_TRUE(good);
  kube::testing::TlsMaterial other;
  struct Case {
    const char* name;
    std::function<void(kube::RestConfig&)> spoil;
  } cases[] = {
      {"wrong-ca", [&](kube::RestConfig& c) { c.ca_data = other.ca.cert_pem; }},
      {"wrong-name", [](kube::RestConfig& c) { c.tls_server_name = "not-the-api-server.test"; }},
  };
  for (const auto& c : cases) {
    kube::RestConfig config = *good;
    c.spoil(config);
    config.user_agent = c.name;
    auto client = kube::NewDirectClient(config);
    ASSERT_TRUE(client);
    Json list = Json::object();
    kube::SetGVK(list, {"", "v1", "NamespaceList"});
    auto listed = (*client)->List(ctx_, list);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_TRUE(listed.error().Is(kube::ErrorKind::Transport)) << c.name << ": " << listed.error().Message();
    EXPECT_NE(listed.error().Message().find("certificate"), std::string::npos)
        << c.name << ": " << listed.error().Message();
    // The token went nowhere either: the handshake failed before any request was sent.
    EXPECT_EQ(listed.error().Message().find(good->bearer_token), std::string::npos);
  }
  kube::RestRequest log;
  log.path = "/sim/requests";
  auto served = client_->Rest()->DoJson(ctx_, log);
  ASSERT_TRUE(served);
  for (const Json& entry : *served) {
    EXPECT_NE(entry.value("userAgent", ""), "wrong-ca");
    EXPECT_NE(entry.value("userAgent", ""), "wrong-name");
  }
}

TEST_F(SecurityTest, CredentialsReachNoLogLineAndTheExecPluginRunsWithoutAShell) {
  const std::string token = sim_->RestConfig()->bearer_token;
  kube::testing::TlsMaterial tls;
  const std::string key_b64 = kube::Base64Encode(tls.client.key_pem);
  // A line from the middle of the key's PEM body: any piece of it in the log is a leak.
  const std::string key_line = tls.client.key_pem.substr(tls.client.key_pem.find('\n') + 1, 40);

  // A bearer token and a client key pair.
  {
    auto agent = startAgent(kubeconfigWithUser(
        "token-kubeconfig", "    token: " + token + "\n    client-certificate-data: " +
                                kube::Base64Encode(tls.client.cert_pem) + "\n    client-key-data: " + key_b64 + "\n"));
    expectWorks(*agent, "owner-by-token");
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(), 0);
    const std::string log = agent->Log();
    EXPECT_GT(agent->Records().size(), 20u) << "the debug log is suspiciously short: " << log;
    for (const std::string& secret : {token, key_b64.substr(0, 40), key_line}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log: " << secret;
    }
  }

  // An exec plugin handed arguments a shell would act on: they must arrive literally.
  const std::string dir = sim_->Dir().path();
  const std::string plugin = sim_->Dir().Write("plugin.sh",
                                               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir +
                                                   "/plugin-args\n"
                                                   "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\","
                                                   "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"%s\"}}' '" +
                                                   token + "'\n",
                                               true);
  const std::vector<std::string> args = {"a;touch " + dir + "/pwned-semicolon", "$(touch " + dir + "/pwned-subst)",
                                         "`touch " + dir + "/pwned-backtick`", "with space"};
  std::string exec =
      "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      interactiveMode: Never\n"
      "      command: " +
      plugin + "\n      args:\n";
  for (const auto& a : args) exec += "      - " + Json(a).dump() + "\n";
  auto agent = startAgent(kubeconfigWithUser("exec-kubeconfig", exec));
  expectWorks(*agent, "owner-by-exec");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
  EXPECT_EQ(agent->Log().find(token), std::string::npos) << "the plugin's token is in the log";

  std::ifstream recorded(dir + "/plugin-args");
  std::vector<std::string> got;
  for (std::string line; std::getline(recorded, line);) got.push_back(line);
  EXPECT_EQ(got, args);
  for (const char* pwned : {"pwned-semicolon", "pwned-subst", "pwned-backtick"}) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + pwned)) << pwned;
  }
}

TEST_F(SecurityTest, HostileIntentsGetAClearErrorAndTheAgentLivesOn) {
  auto agent = startAgent(sim_->KubeconfigPath());
  ASSERT_TRUE(agent->WaitForRecord("Starting the Cmd.", 60s)) << agent->Log();
  const std::string unmarshal = "failed to unmarshal desiredConstraint into unstructured: ";
  struct Case {
    const char* name;
    std::string policy;
    std::string message;  // the condition's message, or its start when detail is set
    std::string detail;   // what the JSON parser's own words must contain
  } cases[] = {
      {"hostile-deep", std::string(100000, '[') + std::string(100000, ']'),
       unmarshal + "JSON nested deeper than 10000 levels", ""},
      {"hostile-broken", "{\"apiVersion\": \"constraints.gatekeeper.sh/v1beta1\", \"kind\": ", unmarshal,
       "unexpected end of input"},
      {"hostile-nul", "{\"kind\":\"K8sRequired\0Labels\"}"s, unmarshal, "U+0000"},
      // No apiVersion: refused for its group, without quoting the 2 MiB kind back.
      {"hostile-huge", "{\"kind\":\"" + std::string(2 * 1024 * 1024, 'K') + "\"}",
       "invalid API group. Expected constraints.gatekeeper.sh or rbac.authorization.k8s.io or "
       "mutations.gatekeeper.sh but got ",
       ""},
      {"hostile-array", "[1,2,3]", unmarshal + "the object text is not a JSON object", ""},
  };
  for (const auto& c : cases) {
    Json policy = opaPolicy(c.name, c.policy);
    auto created = client_->Create(ctx_, policy);
    ASSERT_TRUE(created) << c.name << ": " << created.error().Message();
  }
  // Each gets an error in its status that says what is wrong with the text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(eventually([&] { return computedState(c.name) == "Error"; }, 60s)) << status(c.name) << agent->Log();
    const Json got = status(c.name);
    const Json* conditions = kube::NestedField(got, {"conditions"});
    ASSERT_TRUE(conditions != nullptr && conditions->is_array() && conditions->size() == 1) << got;
    const Json& ready = conditions->at(0);
    EXPECT_EQ(ready.value("type", ""), "Ready");
    EXPECT_EQ(ready.value("status", ""), "False");
    EXPECT_EQ(ready.value("reason", ""), "FailedToCreateDesiredConstraint");
    const std::string message = ready.value("message", "");
    if (c.detail.empty()) {
      EXPECT_EQ(message, c.message);
    } else {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    }
  }
  // The agent lives on and still does its work.
  EXPECT_FALSE(agent->Wait(0s).has_value()) << agent->Log();
  expectWorks(*agent, "owner-after-hostility");
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

TEST_F(SecurityTest, HostileKubeconfigsEndTheAgentWithAClearErrorNeverACrash) {
  const auto& dir = sim_->Dir();
  const std::string endless_plugin = dir.Write("endless.sh", "#!/bin/sh\nexec yes '{\"a\":1}'\n", true);
  struct Case {
    const char* name;
    std::string path;
    std::string expected;  // in the log
  } cases[] = {
      {"endless file", "/dev/zero", "larger than"},
      {"deep nesting", dir.Write("deep", "clusters: " + std::string(100000, '[') + std::string(100000, ']') + "\n"),
       "error loading config file"},
      {"nul and invalid utf-8",
       dir.Write("binary", "apiVersion: v1\nclusters:\n- name: \0\xff\xfe\n  cluster: {server: \"\xc3\x28\"}\n"s),
       "error loading config file"},
      {"endless plugin",
       kubeconfigWithUser("endless-kubeconfig",
                          "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      interactiveMode: Never\n"
                          "      command: " +
                              endless_plugin + "\n"),
       "wrote more than"},
  };
  for (const auto& c : cases) {
    auto agent = startAgent(c.path);
    auto code = agent->Wait(120s);
    ASSERT_TRUE(code.has_value()) << c.name << ": still running or killed by a signal: " << agent->Log();
    EXPECT_NE(*code, 0) << c.name;
    EXPECT_NE(agent->Log().find(c.expected), std::string::npos) << c.name << ": " << agent->Log();
    // Hostile bytes quoted in an error still leave every log line a JSON object.
    for (const Json& record : agent->Records()) EXPECT_TRUE(record.is_object()) << c.name << ": " << record;
  }
}

TEST_F(SecurityTest, HostileRequestBodiesGetAStatusFromKubeSimAndItServesOn) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"deep nesting", "{\"metadata\":{\"name\":\"x\"},\"data\":" + std::string(200000, '[') + "}"},
      {"invalid utf-8", "{\"metadata\":{\"name\":\"x\"},\"data\":{\"k\":\"\xc3\x28\xff\"}}"},
      {"nul byte", "{\"metadata\":{\"name\":\"x\0\"}}"s},
      {"over the size limit", "{\"metadata\":{\"name\":\"x\"},\"data\":{\"k\":\"" + std::string(4 << 20, 'a') + "\"}}"},
      {"not an object", "[\"metadata\"]"},
  };
  for (const auto& c : cases) {
    kube::RestRequest request;
    request.method = "POST";
    request.path = "/api/v1/namespaces/default/configmaps";
    request.body = c.body;
    auto answer = client_->Rest()->DoJson(ctx_, request);
    ASSERT_FALSE(answer) << c.name;
    // An answer from the server, not a cut connection.
    EXPECT_FALSE(answer.error().Is(kube::ErrorKind::Transport)) << c.name << ": " << answer.error().Message();
  }
  Json list = Json::object();
  kube::SetGVK(list, {"", "v1", "ConfigMapList"});
  ASSERT_TRUE(client_->List(ctx_, list));
  for (const Json& cm : list["items"]) EXPECT_NE(kube::GetName(cm).substr(0, 1), "x");
}

}  // namespace
}  // namespace rulewarden
