#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "kube/client/client.h"
#include "kube/core/context.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace kube::leaderelection {

// A wall-clock instant with microsecond precision, as Kubernetes' MicroTime carries it.
using MicroTime = std::chrono::sys_time<std::chrono::microseconds>;

// RFC 3339 in UTC with six fractional digits ("2006-01-02T15:04:05.000000Z").
std::string FormatMicroTime(MicroTime t);
// Any RFC 3339 time; fractional digits past the sixth are dropped.
Result<MicroTime> ParseMicroTime(std::string_view text);

// Who holds the lock and since when, as stored in a Lease's spec. An empty holder means
// nobody: the lock was released.
struct LeaderElectionRecord {
  std::string holder_identity;
  std::int64_t lease_duration_seconds = 0;
  MicroTime acquire_time{};
  MicroTime renew_time{};
  std::int64_t leader_transitions = 0;

  friend bool operator==(const LeaderElectionRecord&, const LeaderElectionRecord&) = default;
};

// The lock a candidate competes for: one coordination.k8s.io/v1 Lease. Writes are
// conditional on the resourceVersion last read or written through this lock, so a Conflict
// from Update means another candidate wrote in between. Not for two threads at once.
class LeaseLock {
 public:
  LeaseLock(Client& client, std::string lease_namespace, std::string name, std::string identity);

  // The record and the raw spec it was read from (for change detection); NotFound when
  // the Lease does not exist.
  Result<std::pair<LeaderElectionRecord, std::string>> Get(const Context& ctx);
  // Creates the Lease; AlreadyExists when someone else did first.
  Status Create(const Context& ctx, const LeaderElectionRecord& record);
  // Replaces the record of the Lease last read or written; fails before either.
  Status Update(const Context& ctx, const LeaderElectionRecord& record);

  const std::string& Identity() const { return identity_; }
  // "namespace/name", for logs.
  std::string Describe() const;

 private:
  Client& client_;
  std::string namespace_;
  std::string name_;
  std::string identity_;
  Json lease_;  // as last seen; null before the first Get or Create
};

}  // namespace kube::leaderelection
