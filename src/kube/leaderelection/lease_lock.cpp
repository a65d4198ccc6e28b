/*
 * Translates between LeaderElectionRecord and the JSON of a Lease, and reads and writes that Lease
 * through the client. Get, Create and Update each work on a local JSON object and move it into
 * lease_ only once everything has succeeded. Update builds on lease_, so the metadata seen last
 * goes back with the new spec; a Get or Create must therefore come first.
 */
#include "kube/leaderelection/lease_lock.h"

#include <fmt/format.h>

#include <cctype>

#include "kube/core/time.h"

namespace kube::leaderelection {

namespace {

const GroupVersionKind kLease{"coordination.k8s.io", "v1", "Lease"};

// Builds a whole new spec from the record's five fields, so a write through Create or Update
// carries no other spec field that the Lease held before.
Json specOf(const LeaderElectionRecord& record) {
  Json spec = Json::object();
  spec["holderIdentity"] = record.holder_identity;
  spec["leaseDurationSeconds"] = record.lease_duration_seconds;
  spec["acquireTime"] = FormatMicroTime(record.acquire_time);
  spec["renewTime"] = FormatMicroTime(record.renew_time);
  spec["leaseTransitions"] = record.leader_transitions;
  return spec;
}

// Absent or null fields read as zero, as the Go structs' zero values do.
Result<MicroTime> microTimeField(const Json& spec, FieldPath path) {
  auto text = KUBE_TRY(NestedString(spec, path));
  // An empty string counts as unset too and gives the epoch, while text that is present but
  // malformed fails in ParseMicroTime.
  if (!text || text->empty()) return MicroTime{};
  return ParseMicroTime(*text);
}

// A Lease without a spec yields the default record, whose empty holder means the lock is free. A
// field that fails to read fails the whole record instead of passing as zero.
Result<LeaderElectionRecord> recordOf(const Json& lease) {
  LeaderElectionRecord record;
  const Json* spec = NestedField(lease, {"spec"});
  if (spec == nullptr || spec->is_null()) return record;
  record.holder_identity = KUBE_TRY(NestedString(*spec, {"holderIdentity"})).value_or("");
  record.lease_duration_seconds = KUBE_TRY(NestedInt64(*spec, {"leaseDurationSeconds"})).value_or(0);
  record.leader_transitions = KUBE_TRY(NestedInt64(*spec, {"leaseTransitions"})).value_or(0);
  record.acquire_time = KUBE_TRY(microTimeField(*spec, {"acquireTime"}));
  record.renew_time = KUBE_TRY(microTimeField(*spec, {"renewTime"}));
  return record;
}

}  // namespace

std::string FormatMicroTime(MicroTime t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970 as well: -0.25 s
  // splits into -1 s and 750000 µs.
  auto whole = floor<seconds>(t);
  std::string text = Time(whole).String();  // ends in "Z"
  // Goes in just before the "Z", padded to six digits: 42 µs becomes ".000042".
  text.insert(text.size() - 1, fmt::format(".{:06}", (t - whole).count()));
  return text;
}

Result<MicroTime> ParseMicroTime(std::string_view text) {
  using namespace std::chrono;
  // Only the whole seconds are taken from here; the digits after the dot are read again below, so
  // Value() must not carry a fraction of its own.
  auto whole = KUBE_TRY(Time::Parse(text));
  microseconds fraction{0};
  // Time::Parse has vetted the shape: a '.' after the 'T' can only open the fraction.
  auto t = text.find_first_of("Tt");
  auto dot = text.find('.', t == std::string_view::npos ? 0 : t);
  if (dot != std::string_view::npos) {
    std::int64_t scale = 100000;
    // Each digit is worth a tenth of the one before: ".25" adds 200000 and 50000 µs. The loop ends
    // at the zone suffix, or after six digits when scale reaches 0.
    for (std::size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      fraction += microseconds((text[i] - '0') * scale);
      scale /= 10;
      if (scale == 0) break;
    }
  }
  return MicroTime(whole.Value()) + fraction;
}

LeaseLock::LeaseLock(Client& client, std::string lease_namespace, std::string name, std::string identity)
    : client_(client), namespace_(std::move(lease_namespace)), name_(std::move(name)), identity_(std::move(identity)) {}

std::string LeaseLock::Describe() const { return namespace_ + "/" + name_; }

// The raw text covers the spec alone, so a change to the metadata does not look like a new record
// to a caller comparing it.
Result<std::pair<LeaderElectionRecord, std::string>> LeaseLock::Get(const Context& ctx) {
  Json lease = Json::object();
  SetGVK(lease, kLease);
  KUBE_TRY_VOID(client_.Get(ctx, {namespace_, name_}, lease));
  auto record = KUBE_TRY_WRAP(recordOf(lease), "lease " + Describe());
  const Json* spec = NestedField(lease, {"spec"});
  std::string raw = spec == nullptr ? "" : DumpJson(*spec);
  // Comes last because spec points into lease, and because a failed read or decode must leave the
  // earlier copy in place.
  lease_ = std::move(lease);
  return std::pair{std::move(record), std::move(raw)};
}

Status LeaseLock::Create(const Context& ctx, const LeaderElectionRecord& record) {
  Json lease = Json::object();
  SetGVK(lease, kLease);
  lease["metadata"] = {{"name", name_}, {"namespace", namespace_}};
  lease["spec"] = specOf(record);
  KUBE_TRY_VOID(client_.Create(ctx, lease));
  // Keeping the created object lets Update follow without a Get in between.
  lease_ = std::move(lease);
  return {};
}

// Edits a copy, so a failed write leaves lease_ as it was. After a Conflict a retry would send the
// same old metadata again; call Get first to pick up the current version.
Status LeaseLock::Update(const Context& ctx, const LeaderElectionRecord& record) {
  if (lease_.is_null()) return Fail("lease not initialized, call get or create first");
  Json lease = lease_;
  lease["spec"] = specOf(record);
  KUBE_TRY_VOID(client_.Update(ctx, lease));
  lease_ = std::move(lease);
  return {};
}

}  // namespace kube::leaderelection
