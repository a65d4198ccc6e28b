#include "kube/client/exec_credential.h"

#include <charconv>
#include <cstdint>
#include <ctime>

#include "kube/client/base64.h"
#include "kube/client/run_command.h"
#include "kube/core/json.h"

namespace kube {

namespace {

// Succeeds only if all len characters form the number. from_chars stops at the first character it
// cannot use, so "5:" with len 2 parses 5 but leaves ptr short of the end and is refused.
bool readInt(std::string_view text, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > text.size()) return false;
  auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
  return ec == std::errc() && ptr == text.data() + pos + len;
}

std::string execInfo(const ExecConfig& exec, const RestConfig& cluster) {
  Json info = {{"apiVersion", exec.api_version}, {"kind", "ExecCredential"}, {"spec", {{"interactive", false}}}};
  if (exec.provide_cluster_info) {
    Json c = {{"server", cluster.host}};
    if (!cluster.tls_server_name.empty()) c["tls-server-name"] = cluster.tls_server_name;
    if (cluster.insecure) c["insecure-skip-tls-verify"] = true;
    if (!cluster.ca_data.empty()) c["certificate-authority-data"] = Base64Encode(cluster.ca_data);
    info["spec"]["cluster"] = std::move(c);
  }
  return DumpJson(info);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':' || !readInt(text, 0, 4, year) || !readInt(text, 5, 2, month) || !readInt(text, 8, 2, day) ||
      !readInt(text, 11, 2, hour) || !readInt(text, 14, 2, minute) || !readInt(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::int64_t scale = 100'000'000;
    std::int64_t nanos = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    fraction = std::chrono::nanoseconds(nanos);
  }
  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh, om;
    if (!readInt(text, pos + 1, 2, oh) || !readInt(text, pos + 4, 2, om)) return std::nullopt;
    offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  using Clock = std::chrono::system_clock;
  const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&tm)) - offset_seconds;
  // The clock counts nanoseconds in 64 bits, from 1677 to 2262: a time stamp beyond is
  // as good as never reached, or long past, and must not overflow the conversion.
  using std::chrono::duration_cast;
  constexpr std::int64_t kLastSecond = duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  constexpr std::int64_t kFirstSecond = duration_cast<std::chrono::seconds>(Clock::duration::min()).count() + 1;
  if (seconds >= kLastSecond) return Clock::time_point::max();
  if (seconds <= kFirstSecond) return Clock::time_point::min();
  return Clock::from_time_t(static_cast<std::time_t>(seconds)) + duration_cast<Clock::duration>(fraction);
}

Result<ExecCredential> DecodeExecCredential(std::string_view output, const ExecConfig& exec) {
  // Parser messages quote the text near the fault, which may be the secret itself.
  auto parsed = ParseJson(output);
  if (!parsed || !parsed->is_object()) {
    return Fail("decoding stdout of " + exec.command + ": not a JSON object");
  }
  const Json& doc = *parsed;
  std::string api_version = NestedStringOr(doc, {"apiVersion"});
  if (api_version != exec.api_version) {
    return Fail("exec plugin is configured to use API version " + exec.api_version + ", plugin returned version " +
                api_version);
  }
  if (NestedStringOr(doc, {"kind"}) != "ExecCredential") {
    return Fail("exec plugin returned an object that is not an ExecCredential");
  }
  const Json* status = NestedField(doc, {"status"});
  if (status == nullptr || !status->is_object()) return Fail("exec plugin didn't return a status field");
  ExecCredential credential;
  credential.token = NestedStringOr(*status, {"token"});
  credential.cert_data = NestedStringOr(*status, {"clientCertificateData"});
  credential.key_data = NestedStringOr(*status, {"clientKeyData"});
  if (credential.cert_data.empty() != credential.key_data.empty()) {
    return Fail("exec plugin returned only certificate or key, not both");
  }
  if (credential.token.empty() && credential.cert_data.empty()) {
    return Fail("exec plugin didn't return a token or cert/key pair");
  }
  std::string expiry = NestedStringOr(*status, {"expirationTimestamp"});
  if (!expiry.empty()) {
    credential.expiry = ParseRfc3339(expiry);
    if (!credential.expiry) return Fail("exec plugin returned an unparsable expirationTimestamp");
  }
  return credential;
}

// exec_info_ is built from the member exec_, as the parameter has been moved from by then. This
// relies on exec_ being declared before exec_info_.
ExecCredentialProvider::ExecCredentialProvider(ExecConfig exec, const RestConfig& cluster, WallClock now)
    : exec_(std::move(exec)), exec_info_(execInfo(exec_, cluster)), now_(std::move(now)) {
  // Expiry is a calendar time, so the default is the wall clock and not a steady one.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Result<ExecCredential> ExecCredentialProvider::Get(const Context& ctx) {
  MutexLock lock(mu_);
  if (cached_ && (!cached_->expiry || now_() < *cached_->expiry)) return *cached_;
  cached_.reset();
  auto fresh = run(ctx);
  if (!fresh) return Fail(Wrap(fresh.error(), "getting credentials: exec"));
  cached_ = *fresh;
  return *fresh;
}

void ExecCredentialProvider::Invalidate() {
  MutexLock lock(mu_);
  cached_.reset();
}

Result<ExecCredential> ExecCredentialProvider::run(const Context& ctx) {
  if (exec_.interactive_mode == "Always") {
    return Fail("exec plugin cannot support interactive mode: standard input is not a terminal");
  }
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& e : exec_.env) env.emplace_back(e.name, e.value);
  env.emplace_back("KUBERNETES_EXEC_INFO", exec_info_);
  auto output = RunCommand(ctx, exec_.command, exec_.args, env);
  if (!output) return Fail(output.error());
  if (output->exit_code != 0) {
    return Fail("executable " + exec_.command + " failed with exit code " + std::to_string(output->exit_code));
  }
  return DecodeExecCredential(output->stdout_text, exec_);
}

}  // namespace kube
