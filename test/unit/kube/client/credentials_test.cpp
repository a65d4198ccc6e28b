/*
 * Tests where client credentials come from and when they are fetched again: a token file, an exec
 * plugin, and the order in which the authenticator prefers them. Real files and shell scripts in a
 * temporary folder stand behind the sources, and the plugin's clock is passed in, so expiry needs
 * no waiting. The common pattern is to fetch, change the file or the time or call Invalidate, then
 * fetch again and see whether the old value was kept.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kube/client/authenticator.h"
#include "kube/client/exec_credential.h"
#include "kube/client/file_token_source.h"
#include "support/temp_dir.h"

namespace kube {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(FileTokenSourceTest, RereadsAfterPeriodOrInvalidateAndKeepsLastGoodToken) {
  TempDir dir;
  std::string path = dir.Write("token", "one\n");
  // With a period of zero each Token call reads the file again. The token comes back without the
  // newline the file ends in.
  FileTokenSource rereading(path, "", 0s);
  EXPECT_EQ(*rereading.Token(), "one");
  dir.Write("token", "two");
  EXPECT_EQ(*rereading.Token(), "two");
  std::filesystem::remove(path);
  EXPECT_EQ(*rereading.Token(), "two");  // unreadable file: keep the last token

  dir.Write("token", "three");
  // The file already says "three", yet the initial token is served, because the hour before the
  // next read has not passed. Only Invalidate below cuts that period short.
  FileTokenSource cached(path, "initial", 1h);
  EXPECT_EQ(*cached.Token(), "initial");
  dir.Write("token", "four");
  EXPECT_EQ(*cached.Token(), "initial");
  cached.Invalidate();  // a 401
  EXPECT_EQ(*cached.Token(), "four");

  // With neither a readable file nor an initial token there is no last good value to fall back on,
  // so this is an error.
  FileTokenSource nothing(dir.Path("absent"), "");
  EXPECT_FALSE(nothing.Token());
}

TEST(Rfc3339Test, ParsesUtcOffsetsAndFractions) {
  using std::chrono::system_clock;
  auto base = system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(ParseRfc3339("2026-01-01T00:00:00Z"), base);
  EXPECT_EQ(ParseRfc3339("2026-01-01T02:00:00+02:00"), base);
  EXPECT_EQ(ParseRfc3339("2026-01-01T00:00:00.5Z"), base + 500ms);
  EXPECT_FALSE(ParseRfc3339("2026-01-01 00:00:00"));
  EXPECT_FALSE(ParseRfc3339("2026-01-01T00:00:00"));
  // Past the clock's range, not an overflow.
  EXPECT_EQ(ParseRfc3339("4060-01-02T15:04:05.5+02:00"), std::chrono::system_clock::time_point::max());
  // A clock that counts nanoseconds in 64 bits spans roughly the years 1677 to 2262, so year 1 is
  // clamped to the lower end just as 4060 is to the upper.
  EXPECT_EQ(ParseRfc3339("0001-01-01T00:00:00Z"), std::chrono::system_clock::time_point::min());
}

// A plugin that counts its runs in a file and prints the token and expiry it is told to.
class ExecPluginTest : public ::testing::Test {
 protected:
  ExecConfig plugin(const std::string& body, const std::string& version = "client.authentication.k8s.io/v1") {
    ExecConfig exec;
    exec.api_version = version;
    // The run is recorded before the body starts, so a body that exits with an error is counted
    // too.
    exec.command = dir_.Write("plugin.sh", "#!/bin/sh\necho run >> \"" + dir_.Path("runs") + "\"\n" + body, true);
    exec.args = {"--flag", "with space"};
    exec.env = {{"PLUGIN_TOKEN", "tok-1"}};
    exec.interactive_mode = "Never";
    exec.provide_cluster_info = true;
    return exec;
  }

  int runs() const {
    // Before the first run the file does not exist; getline then fails at once and the count is 0.
    std::ifstream in(dir_.Path("runs"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  TempDir dir_;
};

TEST_F(ExecPluginTest, PassesEnvArgsAndClusterInfoAndCachesUntilExpiry) {
  // The script checks its own input: exit 3 means the arguments arrived wrong, for instance split
  // at the space, and exit 4 means the cluster info lacked the server. The EOT marker is unquoted,
  // so the shell expands PLUGIN_TOKEN and the token proves that the environment was passed.
  auto exec = plugin(R"(
test "$1" = "--flag" && test "$2" = "with space" || exit 3
case "$KUBERNETES_EXEC_INFO" in *'"server":"https://api:6443"'*) ;; *) exit 4 ;; esac
cat <<EOT
{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",
 "status":{"token":"$PLUGIN_TOKEN","expirationTimestamp":"2030-01-01T00:00:00Z"}}
EOT
)");
  RestConfig cluster;
  cluster.host = "https://api:6443";
  auto now = std::chrono::system_clock::from_time_t(1767225600);  // 2026
  // The clock reads now by reference, so assigning to now below moves the provider's time.
  ExecCredentialProvider provider(exec, cluster, [&] { return now; });
  auto first = provider.Get(Context::Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->token, "tok-1");
  EXPECT_TRUE(provider.Get(Context::Background()));
  EXPECT_EQ(runs(), 1);  // cached
  // One second past the expirationTimestamp the plugin printed.
  now = *ParseRfc3339("2030-01-01T00:00:01Z");
  EXPECT_TRUE(provider.Get(Context::Background()));
  EXPECT_EQ(runs(), 2);  // expired
  provider.Invalidate();
  EXPECT_TRUE(provider.Get(Context::Background()));
  EXPECT_EQ(runs(), 3);  // a 401
}

TEST_F(ExecPluginTest, FailuresNameTheCommandButNeverItsOutput) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"exit code", "echo '{\"secret-output\":1}'\nexit 7", "failed with exit code 7"},
      {"not json", "echo secret-output", "not a JSON object"},
      {"version mismatch",
       "echo "
       "'{\"apiVersion\":\"client.authentication.k8s.io/"
       "v1beta1\",\"kind\":\"ExecCredential\",\"status\":{\"token\":\"secret-output\"}}'",
       "plugin returned version client.authentication.k8s.io/v1beta1"},
      {"no credential",
       "echo '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\",\"status\":{}}'",
       "didn't return a token or cert/key pair"},
  };
  for (const auto& c : cases) {
    ExecCredentialProvider provider(plugin(c.body), RestConfig{});
    auto result = provider.Get(Context::Background());
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().Message().find(c.expected), std::string::npos) << result.error().Message();
    // The first three bodies print this marker, so an error that quoted the plugin's output would
    // be caught here.
    EXPECT_EQ(result.error().Message().find("secret-output"), std::string::npos) << c.name;
  }
  ExecConfig missing = plugin("");
  missing.command = "no-such-plugin-anywhere";
  ExecCredentialProvider absent(missing, RestConfig{});
  auto result = absent.Get(Context::Background());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("executable no-such-plugin-anywhere not found"), std::string::npos);
}

TEST_F(ExecPluginTest, HungPluginIsKilledWhenTheContextEnds) {
  // With exec the sleep replaces the shell, so the process to be killed is the sleeper itself and
  // no child is left behind.
  ExecCredentialProvider provider(plugin("exec sleep 600"), RestConfig{});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  auto result = provider.Get(ctx);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::DeadlineExceeded));
}

TEST(AuthenticatorTest, TokenFileWinsOverStaticTokenAndStaticTokenOverExec) {
  TempDir dir;
  RestConfig config;
  config.bearer_token = "static";
  config.bearer_token_file = dir.Write("token", "from-file");
  // This command exits with a failure and prints nothing, so a Get that consulted it could not
  // yield the credentials expected below.
  config.exec = ExecConfig{"client.authentication.k8s.io/v1", "/bin/false", {}, {}, false, "Never"};
  config.cert_data = "CERT";
  config.key_data = "KEY";
  Authenticator with_file(config);
  // Even after a rejected token the file stays the source; there is no fall back to the static
  // token.
  with_file.Unauthorized();
  auto creds = with_file.Get(Context::Background());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->bearer_token, "from-file");
  EXPECT_EQ(creds->cert_data, "CERT");

  config.bearer_token_file.clear();
  Authenticator with_token(config);
  EXPECT_EQ(with_token.Get(Context::Background())->bearer_token, "static");
  // The exec plugin is still configured, but the static token takes its place, and a fixed string
  // cannot be renewed.
  EXPECT_FALSE(with_token.CanRefresh());
}

}  // namespace
}  // namespace kube
