/*
 * Competes for a lease and keeps it while this candidate leads. Run goes through acquire, the
 * start callback and renew in turn; both loops rely on tryAcquireOrRenew, which reads the stored
 * record, decides whether it may be taken, and writes this candidate's own. The last record seen,
 * and when it was seen, is shared state under mu_, from which IsLeader, GetLeader and the change
 * reports are answered. Expiry is judged by the local Clock since the record last changed, not by
 * the timestamps in it.
 */
#include "kube/leaderelection/leader_elector.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>

namespace kube::leaderelection {

namespace {

// client-go's jitter on acquisition retries, so that candidates started together spread out.
constexpr double kJitterFactor = 1.2;

Clock::duration jittered(std::chrono::milliseconds period) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> extra(0.0, kJitterFactor);
  return std::chrono::duration_cast<Clock::duration>(period * (1.0 + extra(random)));
}

std::string randomUUID() {
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (auto& b : bytes) b = static_cast<unsigned char>(device());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

// The record states whole seconds; a shorter lease (tests) still lasts one.
std::int64_t wholeSeconds(std::chrono::milliseconds d) {
  // Rounds up, so the record never promises less than was configured: 1500 ms is written as 2.
  return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

Result<std::string> NewIdentity() {
  std::array<char, 256> host{};
  // One byte is held back in the zeroed array, so the name stays terminated even if it is cut
  // short.
  if (::gethostname(host.data(), host.size() - 1) != 0) {
    return Fail(fmt::format("unable to get hostname: {}", std::strerror(errno)));
  }
  // The random part keeps two processes on one host from sharing an identity, which would make
  // each take the other's lease for its own.
  return std::string(host.data()) + "_" + randomUUID();
}

LeaderElector::LeaderElector(LeaseLock& lock, LeaderElectionConfig config, log::Logger logger)
    : lock_(lock), config_(std::move(config)), logger_(std::move(logger)) {}

bool LeaderElector::IsLeader() const {
  MutexLock guard(mu_);
  return observed_record_.holder_identity == lock_.Identity();
}

std::string LeaderElector::GetLeader() const {
  MutexLock guard(mu_);
  return observed_record_.holder_identity;
}

Status LeaderElector::Run(const Context& ctx) {
  // Ending before the lease was won is not an error.
  if (!acquire(ctx)) return {};
  auto [leading, stop_leading] = WithCancel(ctx);
  ScopedCancel end_leading(stop_leading);
  // Runs on this thread before the first renewal, so it must return well within the lease
  // duration; long work belongs elsewhere, bound to the context it receives.
  if (config_.on_started_leading) config_.on_started_leading(leading);
  if (renew(ctx)) return {};
  return Fail("leader election lost");
}

bool LeaderElector::acquire(const Context& ctx) {
  logger_.Info("attempting to acquire leader lease", "lease", lock_.Describe());
  while (!ctx.Done()) {
    bool acquired = false;
    {
      auto [attempt, cancel] = WithTimeout(ctx, config_.renew_deadline);
      ScopedCancel end_attempt(cancel);
      acquired = tryAcquireOrRenew(attempt);
    }
    // Also after a failed attempt, since that may have revealed another holder.
    reportTransition();
    if (acquired) {
      logger_.Info("successfully acquired lease", "lease", lock_.Describe());
      return true;
    }
    if (!ctx.SleepFor(jittered(config_.retry_period))) break;
  }
  return false;
}

bool LeaderElector::renew(const Context& ctx) {
  while (!ctx.Done()) {
    bool renewed = false;
    {
      auto [attempt, cancel] = WithTimeout(ctx, config_.renew_deadline);
      ScopedCancel end_attempt(cancel);
      // Retries within one deadline: with 10 s and a retry period of 2 s, about five quick
      // attempts fit before leadership is given up.
      while (!(renewed = tryAcquireOrRenew(attempt))) {
        if (!attempt.SleepFor(config_.retry_period)) break;
      }
      reportTransition();
    }
    // Checked before the outcome, so a shutdown that interrupts a renewal is not reported as a
    // lost lease.
    if (ctx.Done()) return true;
    if (!renewed) {
      logger_.Info("failed to renew lease", "lease", lock_.Describe(), "error", "timed out waiting for the condition");
      return false;
    }
    if (!ctx.SleepFor(config_.retry_period)) break;
  }
  return true;
}

void LeaderElector::setObserved(const LeaderElectionRecord& record, Clock::time_point now) {
  MutexLock guard(mu_);
  observed_record_ = record;
  observed_time_ = now;
}

void LeaderElector::reportTransition() {
  std::string new_leader;
  {
    // The name is copied under mu_, while logging and the callback run after its release, so the
    // callback can call GetLeader or IsLeader. An empty holder is remembered but not announced, so
    // the same leader coming back is reported again.
    MutexLock guard(mu_);
    if (observed_record_.holder_identity == reported_leader_) return;
    reported_leader_ = observed_record_.holder_identity;
    new_leader = reported_leader_;
  }
  if (new_leader.empty()) return;
  logger_.Info("new leader elected", "lease", lock_.Describe(), "identity", new_leader);
  if (config_.on_new_leader) config_.on_new_leader(new_leader);
}

bool LeaderElector::tryAcquireOrRenew(const Context& ctx) {
  // Read before any request, so a slow request counts against the lease rather than extending it.
  const Clock::time_point now = Clock::now();
  const auto wall = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  LeaderElectionRecord desired{
      .holder_identity = lock_.Identity(),
      .lease_duration_seconds = wholeSeconds(config_.lease_duration),
      .acquire_time = wall,
      .renew_time = wall,
      .leader_transitions = 0,
  };

  auto got = lock_.Get(ctx);
  if (!got) {
    if (!IsNotFound(got.error())) {
      logger_.Error(got.error(), "error retrieving resource lock", "lease", lock_.Describe());
      return false;
    }
    if (auto created = lock_.Create(ctx, desired); !created) {
      logger_.Error(created.error(), "error initially creating leader election record", "lease", lock_.Describe());
      return false;
    }
    setObserved(desired, now);
    return true;
  }

  const auto& [old, raw] = *got;
  bool held_by_other = false;
  {
    MutexLock guard(mu_);
    // Only a change of the record restarts the wait: a holder that stopped renewing leaves
    // it untouched, so it expires lease_duration after this candidate first saw it so,
    // whatever the clocks of other candidates say.
    if (raw != observed_raw_) {
      observed_record_ = old;
      observed_raw_ = raw;
      observed_time_ = now;
    }
    // A record last seen to change at 100 s with a duration of 15 s blocks others until 115 s,
    // when the comparison turns false. An empty holder or this candidate's own identity never
    // blocks.
    held_by_other = !old.holder_identity.empty() &&
                    observed_time_ + std::chrono::seconds(old.lease_duration_seconds) > now &&
                    observed_record_.holder_identity != lock_.Identity();
  }
  if (held_by_other) {
    // Takes mu_ itself, so the guard above has to be gone by now.
    reportTransition();
    logger_.V(1).Info("lock is held by another candidate and has not yet expired", "lease", lock_.Describe(), "holder",
                      old.holder_identity);
    return false;
  }

  // A renewal keeps the acquire time and the count. A takeover starts a new acquire time and
  // raises the count, say from 3 to 4, even if the former holder was empty.
  if (old.holder_identity == lock_.Identity()) {
    desired.acquire_time = old.acquire_time;
    desired.leader_transitions = old.leader_transitions;
  } else {
    desired.leader_transitions = old.leader_transitions + 1;
  }
  if (auto updated = lock_.Update(ctx, desired); !updated) {
    logger_.Error(updated.error(), "failed to update lock", "lease", lock_.Describe());
    return false;
  }
  // Recorded only after the write succeeded, so a failed update never makes IsLeader true.
  setObserved(desired, now);
  return true;
}

}  // namespace kube::leaderelection
