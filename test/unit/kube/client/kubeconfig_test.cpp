/*
 * Checks how kubeconfig text becomes settings a client can use. Base64 decoding comes first, then
 * parsing one document, merging several files, and picking a context to build a RestConfig from.
 * Relative paths are resolved against the directory of the file that names them, at parse time, so
 * they stay right after a merge. References between contexts, clusters and users are checked when
 * a context is chosen, not while parsing. Error messages are compared as well, both for what they
 * must say and for secrets they must leave out.
 */
#include "kube/client/kubeconfig.h"

#include <gtest/gtest.h>

#include "kube/client/base64.h"
#include "support/temp_dir.h"

namespace kube {
namespace {

using testing::TempDir;

TEST(Base64Test, RoundTripsAndRejectsGarbageWithoutQuotingIt) {
  // Lengths 0 to 4 cover the cases without padding, with two "=" and with one. The last string is
  // given its length explicitly, because its leading NUL byte would otherwise end it.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto decoded = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(decoded) << s;
    EXPECT_EQ(*decoded, s);
  }
  EXPECT_EQ(*Base64Decode("YWJj\nZA==\n"), "abcd");  // line-wrapped data as Go accepts it
  // "!" is outside the base64 alphabet. The input may be a private key, so the error must not
  // repeat it.
  auto bad = Base64Decode("c2VjcmV0!");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("c2VjcmV0"), std::string::npos);
  // Three characters without padding do not make a full group of four.
  EXPECT_FALSE(Base64Decode("YWJ"));
}

TEST(KubeconfigTest, ParsesClusterUserAndContextWithResolvedPathsAndDecodedData) {
  std::string text = R"(
apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev-cluster
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority-data: )" +
                     Base64Encode("CA PEM") + R"(
    tls-server-name: api.internal
users:
- name: dev-user
  user:
    client-certificate: certs/client.crt
    client-key-data: )" +
                     Base64Encode("KEY PEM") + R"(
    tokenFile: /abs/token
- name: exec-user
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./bin/plugin
      args: [get-token, --cluster=dev]
      env:
      - name: FOO
        value: bar
      provideClusterInfo: true
contexts:
- name: dev
  context: {cluster: dev-cluster, user: dev-user, namespace: team}
)";
  // The second argument is the base for relative paths: certs/client.crt becomes
  // /home/me/.kube/certs/client.crt, while /abs/token stays as it is.
  auto config = ParseKubeconfig(text, "/home/me/.kube");
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(config->current_context, "dev");
  const auto& cluster = config->clusters.at("dev-cluster");
  EXPECT_EQ(cluster.server, "https://10.0.0.1:6443");
  EXPECT_EQ(cluster.certificate_authority_data, "CA PEM");
  EXPECT_EQ(cluster.tls_server_name, "api.internal");
  const auto& user = config->users.at("dev-user");
  EXPECT_EQ(user.client_certificate, "/home/me/.kube/certs/client.crt");
  EXPECT_EQ(user.client_key_data, "KEY PEM");
  EXPECT_EQ(user.token_file, "/abs/token");
  const auto& exec = *config->users.at("exec-user").exec;
  EXPECT_EQ(exec.command, "/home/me/.kube/bin/plugin");
  EXPECT_EQ(exec.args, (std::vector<std::string>{"get-token", "--cluster=dev"}));
  ASSERT_EQ(exec.env.size(), 1u);
  EXPECT_EQ(exec.env[0].value, "bar");
  EXPECT_TRUE(exec.provide_cluster_info);
  // The text sets no interactiveMode. For v1beta1 that falls back to IfAvailable, whereas v1
  // refuses it, as a case in the next test shows.
  EXPECT_EQ(exec.interactive_mode, "IfAvailable");
  EXPECT_EQ(config->contexts.at("dev").namespace_name, "team");
}

// Each row pairs a broken document with a part of the message it must produce; the messages name
// the user or field at fault so that the file can be corrected.
TEST(KubeconfigTest, RejectsBrokenInputWithClearErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"yaml syntax", "clusters: [\n  - name: a\n  bad", "error at line 2"},
      {"bad base64", "users:\n- name: u\n  user:\n    client-key-data: 'not*base64'\n",
       "client-key-data of user u: illegal base64 data"},
      {"v1 exec needs interactiveMode",
       "users:\n- name: u\n  user:\n    exec: {apiVersion: client.authentication.k8s.io/v1, command: x}\n",
       "interactiveMode must be specified for u to use exec authentication plugin"},
      {"unknown exec version",
       "users:\n- name: u\n  user:\n    exec: {apiVersion: client.authentication.k8s.io/v1alpha1, command: x}\n",
       "unsupported apiVersion"},
      {"scalar root", "just text", "not a map"},
  };
  for (const auto& c : cases) {
    auto config = ParseKubeconfig(c.text, "/tmp");
    ASSERT_FALSE(config) << c.name;
    EXPECT_NE(config.error().Message().find(c.expected), std::string::npos)
        << c.name << ": " << config.error().Message();
    // Runs for every row but matters for the bad base64 one, whose value must not be echoed.
    EXPECT_EQ(config.error().Message().find("not*base64"), std::string::npos) << c.name;
  }
}

// Loads two files that both define "shared" and "ctx", so the result shows which one wins and that
// entries are not blended field by field.
TEST(KubeconfigTest, MergeTakesEachNameWholeFromTheFirstFileAndSkipsMissingFiles) {
  TempDir dir;
  std::string first = dir.Write("a/config", R"(
clusters:
- name: shared
  cluster: {server: https://first:6443}
contexts:
- name: ctx
  context: {cluster: shared, user: u}
)");
  dir.Write("b/ca.crt", "CA FROM B");
  std::string second = dir.Write("b/config", R"(
current-context: ctx
clusters:
- name: shared
  cluster: {server: https://second:6443, insecure-skip-tls-verify: true}
- name: only-b
  cluster: {server: https://b:6443, certificate-authority: ca.crt}
users:
- name: u
  user: {token: tok-b}
contexts:
- name: ctx
  context: {cluster: only-b, user: u}
- name: ctx-b
  context: {cluster: only-b, user: u}
)");
  // The missing file is skipped, first takes precedence over second, and naming first again at the
  // end changes nothing.
  auto merged = LoadMergedKubeconfig({dir.Path("missing"), first, second, first});
  ASSERT_TRUE(merged) << merged.error().Message();
  // Comes from the second file, because the first sets no current context.
  EXPECT_EQ(merged->current_context, "ctx");
  // The first definition wins whole: no field of the second "shared" leaks in.
  EXPECT_EQ(merged->clusters.at("shared").server, "https://first:6443");
  EXPECT_FALSE(merged->clusters.at("shared").insecure_skip_tls_verify);
  EXPECT_EQ(merged->contexts.at("ctx").cluster, "shared");

  // Names a context explicitly, which takes the place of the merged current one.
  auto rest = RestConfigFromKubeconfig(*merged, "ctx-b");
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(rest->host, "https://b:6443");
  EXPECT_EQ(rest->ca_data, "CA FROM B");  // relative path resolved against b/
  EXPECT_EQ(rest->bearer_token, "tok-b");

  // Skipping has a limit: when no file at all exists, the load fails instead of returning an empty
  // config.
  auto none = LoadMergedKubeconfig({dir.Path("nope1"), dir.Path("nope2")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "invalid configuration: no configuration has been provided");
}

TEST(KubeconfigTest, RestConfigNamesWhatIsMissing) {
  auto config = ParseKubeconfig(R"(
current-context: a
clusters:
- name: c
  cluster: {server: https://x}
users:
- name: half
  user: {client-certificate-data: )" +
                                    Base64Encode("CERT") + R"(}
contexts:
- name: a
  context: {cluster: c, user: half}
- name: b
  context: {cluster: nowhere}
)",
                                "/tmp");
  // Parsing succeeds although one user has a certificate without a key and one context points to
  // an undefined cluster; both come to light in the calls below.
  ASSERT_TRUE(config);
  auto half = RestConfigFromKubeconfig(*config);
  ASSERT_FALSE(half);
  EXPECT_NE(half.error().Message().find("both a client certificate and a client key"), std::string::npos);
  auto missing = RestConfigFromKubeconfig(*config, "b");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("cluster \"nowhere\""), std::string::npos);
  auto unknown = RestConfigFromKubeconfig(*config, "zzz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "context was not found for specified context: zzz");
}

}  // namespace
}  // namespace kube
