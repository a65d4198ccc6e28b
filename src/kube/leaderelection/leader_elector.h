#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "kube/core/context.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"
#include "kube/leaderelection/lease_lock.h"
#include "kube/log/logger.h"

namespace kube::leaderelection {

// controller-runtime's defaults.
inline constexpr std::chrono::milliseconds kDefaultLeaseDuration{std::chrono::seconds(15)};
inline constexpr std::chrono::milliseconds kDefaultRenewDeadline{std::chrono::seconds(10)};
inline constexpr std::chrono::milliseconds kDefaultRetryPeriod{std::chrono::seconds(2)};

struct LeaderElectionConfig {
  // How long a follower waits, from the moment it last saw the record change, before it
  // takes the lock over. Longer than renew_deadline, which is longer than retry_period.
  std::chrono::milliseconds lease_duration = kDefaultLeaseDuration;
  // How long the leader keeps retrying a failed renewal before it gives up leadership.
  std::chrono::milliseconds renew_deadline = kDefaultRenewDeadline;
  // The pause between attempts to acquire or renew.
  std::chrono::milliseconds retry_period = kDefaultRetryPeriod;
  // Both run on Run's thread and must return promptly. on_started_leading gets a context
  // that ends when leadership ends.
  std::function<void(const Context&)> on_started_leading;
  // Called whenever a different holder is observed, this candidate included.
  std::function<void(const std::string& identity)> on_new_leader;
};

// hostname + "_" + a random UUID: unique per process, and readable in the Lease.
Result<std::string> NewIdentity();

// One candidate for leadership, as client-go's leader elector: it acquires the lock when it
// is free, held by itself, or expired, then renews it every retry period. Expiry is judged
// by the local clock from the moment the record was last seen to change, never by the
// timestamps other candidates wrote, so clock skew between them does not matter.
class LeaderElector {
 public:
  LeaderElector(LeaseLock& lock, LeaderElectionConfig config, log::Logger logger);

  // Campaigns until ctx is done (returns success) or the lock is acquired; then leads
  // until ctx is done (success) or a renewal fails for longer than the renew deadline,
  // which returns an error: leadership is lost for good and the caller should stop.
  Status Run(const Context& ctx);

  bool IsLeader() const;
  // The holder last observed; empty before the first observation.
  std::string GetLeader() const;

 private:
  bool acquire(const Context& ctx);
  // Renews until ctx is done (true) or the renew deadline passes without success (false).
  bool renew(const Context& ctx);
  bool tryAcquireOrRenew(const Context& ctx);
  void setObserved(const LeaderElectionRecord& record, Clock::time_point now);
  // Tells on_new_leader when the observed holder has changed since it last did.
  void reportTransition();

  LeaseLock& lock_;
  LeaderElectionConfig config_;
  log::Logger logger_;

  mutable Mutex mu_;
  LeaderElectionRecord observed_record_ KUBE_GUARDED_BY(mu_);
  std::string observed_raw_ KUBE_GUARDED_BY(mu_);
  Clock::time_point observed_time_ KUBE_GUARDED_BY(mu_){};
  std::string reported_leader_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube::leaderelection
