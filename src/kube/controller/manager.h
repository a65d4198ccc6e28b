#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kube/cache/cached_client.h"
#include "kube/cache/informer_cache.h"
#include "kube/client/client.h"
#include "kube/client/rest_config.h"
#include "kube/controller/controller.h"
#include "kube/controller/runnable.h"
#include "kube/core/scheme.h"
#include "kube/core/thread_annotations.h"
#include "kube/leaderelection/leader_elector.h"
#include "kube/log/logger.h"
#include "kube/metrics/probe_server.h"
#include "kube/metrics/server.h"

namespace kube {

struct ManagerOptions {
  // The kinds known to the manager's clients and controllers; null means NewDefaultScheme().
  // Kinds registered on it later are known to every user at once.
  std::shared_ptr<Scheme> scheme;
  // "host:port" of the metrics endpoint; "0" turns it off.
  std::string metrics_bind_address = ":8080";
  ReflectorOptions reflector;
  log::Logger logger;
  // How long runnables get to return on their own once Start's context has ended. Past
  // it, requests of the manager's clients still in flight are cut short, so that one run
  // under a background context cannot hold the shutdown.
  std::chrono::milliseconds graceful_shutdown_timeout{std::chrono::seconds(2)};

  // Runs the runnables that need leadership (controllers) only while this process holds
  // the Lease leader_election_id in leader_election_namespace, so that of several replicas
  // one acts and the others stand by with a warm cache. Both names are required when on.
  bool leader_election = false;
  std::string leader_election_namespace;
  std::string leader_election_id;
  std::chrono::milliseconds lease_duration = leaderelection::kDefaultLeaseDuration;
  std::chrono::milliseconds renew_deadline = leaderelection::kDefaultRenewDeadline;
  std::chrono::milliseconds retry_period = leaderelection::kDefaultRetryPeriod;
  // "host:port" of /healthz and /readyz; "" or "0" turns them off.
  std::string health_probe_bind_address;
};

// Fires once; waited on with a context.
class OnceSignal {
 public:
  bool Fired() const;
  // True once fired; false when ctx ended first.
  bool Wait(const Context& ctx) const;
  void Fire();

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ KUBE_GUARDED_BY(mu_) = false;
};

// Owns what controllers share: the API clients, the REST mapper, the cache, the metrics
// endpoint and the runnables (controllers among them). Start runs them all until its
// context ends, then stops them and returns. Clients built by New (and any built from
// GetConfig()) live as long as the manager runs: once Start's context has ended and the
// graceful shutdown timeout has passed (or every runnable has returned, if sooner), every
// request of theirs still in flight, whatever its own context, ends with Canceled, and so
// does any later one.
class Manager {
 public:
  // Counts the requests of its clients in rest_client_requests_total (unless the config
  // brings its own recorder) and binds the metrics and probe endpoints at once, so that a
  // bad or busy address fails here rather than in Start.
  static Result<std::unique_ptr<Manager>> New(const RestConfig& config, ManagerOptions options);
  // Over an existing direct client; for tests and for callers that built one already. That
  // client's requests end with the lifetime of the config it was built from, not with the
  // manager.
  Manager(const RestConfig& config, std::shared_ptr<Client> direct, ManagerOptions options);
  ~Manager();

  const RestConfig& GetConfig() const { return config_; }
  Scheme& GetScheme() { return *scheme_; }
  // Reads from the cache, writes to the server.
  CachedClient& GetClient() { return *client_; }
  // Reads and writes straight to the server.
  Client& GetAPIReader() { return *direct_; }
  InformerCache& GetCache() { return *cache_; }
  RESTMapper& GetRESTMapper() { return direct_->Mapper(); }
  const log::Logger& GetLogger() const { return logger_; }
  // "host:port" of the metrics endpoint once bound; empty when off or not bound yet.
  std::string MetricsAddress() const { return metrics_server_->Address(); }
  // "host:port" of the probe endpoint once bound; empty when off or not bound yet.
  std::string HealthProbeAddress() const { return probe_server_->Address(); }

  // Checks served under /healthz and /readyz; names are unique per kind.
  Status AddHealthzCheck(std::string name, healthz::Checker check);
  Status AddReadyzCheck(std::string name, healthz::Checker check);
  // Passes once Start has seen the cache synced, on followers as on the leader.
  healthz::Checker CacheSyncedCheck() const;

  // Fires when this process becomes the leader and starts the runnables that need it; it
  // has fired from the start when leader election is off. For work that only the leader
  // may do outside a runnable.
  const OnceSignal& Elected() const { return elected_; }

  // Runs with the manager; added after Start, it starts at once.
  Status Add(std::shared_ptr<Runnable> runnable);
  // A controller added to the manager. Names must be unique unless skip_name_validation.
  Result<std::shared_ptr<Controller>> NewController(const std::string& name, std::shared_ptr<Reconciler> reconciler,
                                                    ControllerOptions options = {}, bool skip_name_validation = false);

  // Serves metrics and probes, starts the cache and waits for it, starts every runnable,
  // and blocks until ctx is done or a runnable fails; then stops everything and returns
  // the failure. With leader election on, only the runnables that do not need leadership
  // start at once; the others start when the Lease is won, and losing it is a failure
  // ("leader election lost"), after which the process should exit.
  Status Start(const Context& ctx);

 private:
  class ElectionRunnable;

  void launch(std::shared_ptr<Runnable> runnable, const Context& ctx) KUBE_REQUIRES(mu_);
  Status validateLeaderElection() const;
  // Called by the election once won.
  void startLeading();

  RestConfig config_;
  std::shared_ptr<Scheme> scheme_;
  log::Logger logger_;
  std::shared_ptr<Client> direct_;
  std::unique_ptr<InformerCache> cache_;
  std::unique_ptr<CachedClient> client_;
  std::unique_ptr<metrics::Server> metrics_server_;
  std::unique_ptr<healthz::ProbeServer> probe_server_;
  bool leader_election_;
  std::string leader_election_namespace_;
  std::string leader_election_id_;
  leaderelection::LeaderElectionConfig election_config_;  // the timings
  std::atomic<bool> caches_synced_ = false;
  OnceSignal elected_;

  Mutex mu_;
  std::vector<std::shared_ptr<Runnable>> runnables_ KUBE_GUARDED_BY(mu_);
  std::set<std::string> controller_names_ KUBE_GUARDED_BY(mu_);
  std::optional<Context> run_ctx_ KUBE_GUARDED_BY(mu_);
  // Set by Start before it launches the first runnable, whose threads call it unlocked.
  CancelFunc stop_all_;
  // Ends the lifetime of the clients New built.
  CancelFunc end_clients_;
  std::chrono::milliseconds graceful_shutdown_timeout_;
  int running_ KUBE_GUARDED_BY(mu_) = 0;  // runnables whose Start has not returned
  std::condition_variable stopped_;
  std::optional<Error> first_error_ KUBE_GUARDED_BY(mu_);
  std::vector<std::jthread> threads_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube
