/*
 * Builds the shared clients, cache and endpoints, then runs each runnable on its own thread under
 * one cancellable context. Start brings up the cache and endpoints first, waits for the sync, then
 * launches the registered runnables and, if configured, the election, whose win launches the rest.
 * Add, Start and startLeading decide who launches what under the same mutex, so a runnable added
 * at any moment is not lost between them. Every launched thread reports back through launch, where
 * the first failure cancels the context and becomes the result of Start.
 */
#include "kube/controller/manager.h"

#include <fmt/format.h>

#include "kube/client/direct_client.h"
#include "kube/core/builtin_kinds.h"
#include "kube/core/context_wait.h"
#include "kube/metrics/rest_client_metrics.h"

namespace kube {

namespace {

// Runs a part the manager owns (the cache, an endpoint) beside the other runnables, on
// followers too.
template <class Part>
class PartRunnable : public Runnable {
 public:
  explicit PartRunnable(Part& part) : part_(part) {}
  Status Start(const Context& ctx) override { return part_.Start(ctx); }
  bool NeedLeaderElection() const override { return false; }

 private:
  Part& part_;
};

}  // namespace

bool OnceSignal::Fired() const {
  MutexLock lock(mu_);
  return fired_;
}

bool OnceSignal::Wait(const Context& ctx) const {
  MutexLock lock(mu_);
  // The predicate is checked under the lock, so a Fire that came earlier is seen at once.
  // Returning fired_ afterwards means a signal that fired just as ctx ended still counts as fired.
  WaitWithContext(ctx, lock, cv_, [this]() KUBE_REQUIRES(mu_) { return fired_; });
  return fired_;
}

void OnceSignal::Fire() {
  MutexLock lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

// Campaigns for the Lease on the manager's direct client, starts the leader's runnables
// once it is won, and fails when it is lost.
class Manager::ElectionRunnable : public Runnable {
 public:
  ElectionRunnable(Manager& manager, std::string identity) : manager_(manager), identity_(std::move(identity)) {}
  bool NeedLeaderElection() const override { return false; }

  Status Start(const Context& ctx) override {
    leaderelection::LeaseLock lock(*manager_.direct_, manager_.leader_election_namespace_, manager_.leader_election_id_,
                                   identity_);
    leaderelection::LeaderElectionConfig config = manager_.election_config_;
    // The elector's context is ignored: the leader's runnables run under the manager's run
    // context, like all the others.
    config.on_started_leading = [this](const Context&) { manager_.startLeading(); };
    leaderelection::LeaderElector elector(lock, std::move(config), manager_.logger_.WithName("leaderelection"));
    return elector.Run(ctx);
  }

 private:
  Manager& manager_;
  std::string identity_;
};

Result<std::unique_ptr<Manager>> Manager::New(const RestConfig& config, ManagerOptions options) {
  // Works on a copy, so the recorder and the lifetime set below do not reach the caller's config.
  RestConfig counted = config;
  if (!counted.metrics) counted.metrics = metrics::RestClientRequestMetrics();
  // Derived from the caller's lifetime, so the clients end with whichever is cancelled first, that
  // one or the manager.
  auto [lifetime, end_clients] = WithCancel(config.lifetime);
  counted.lifetime = lifetime;
  auto direct = KUBE_TRY(NewDirectClient(counted));
  auto manager = std::make_unique<Manager>(counted, std::move(direct), std::move(options));
  manager->end_clients_ = end_clients;
  KUBE_TRY_WRAP(manager->metrics_server_->Listen(), "failed to start metrics server");
  KUBE_TRY_WRAP(manager->probe_server_->Listen(), "failed to start health probe server");
  KUBE_TRY_VOID(manager->validateLeaderElection());
  return manager;
}

Manager::Manager(const RestConfig& config, std::shared_ptr<Client> direct, ManagerOptions options)
    : config_(config),
      scheme_(options.scheme ? std::move(options.scheme) : std::shared_ptr<Scheme>(NewDefaultScheme())),
      logger_(options.logger),
      direct_(std::move(direct)),
      cache_(std::make_unique<InformerCache>(ClientInformerSourceFactory(direct_), logger_.WithName("cache"),
                                             options.reflector)),
      client_(std::make_unique<CachedClient>(*cache_, direct_)),
      metrics_server_(std::make_unique<metrics::Server>(options.metrics_bind_address)),
      probe_server_(std::make_unique<healthz::ProbeServer>(options.health_probe_bind_address)),
      leader_election_(options.leader_election),
      leader_election_namespace_(options.leader_election_namespace),
      leader_election_id_(options.leader_election_id),
      election_config_{.lease_duration = options.lease_duration,
                       .renew_deadline = options.renew_deadline,
                       .retry_period = options.retry_period,
                       .on_started_leading = {},
                       .on_new_leader = {}},
      graceful_shutdown_timeout_(options.graceful_shutdown_timeout) {
  // Without an election nothing else would fire this, and Add would hold back late controllers
  // forever.
  if (!leader_election_) elected_.Fire();
}

Manager::~Manager() {
  stop_all_();
  end_clients_();
  // The threads are moved out and joined when this vector is destroyed, after the lock is
  // released. A finishing thread takes mu_ to update running_, so joining under the lock would
  // deadlock.
  std::vector<std::jthread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(threads_);
  }
}

Status Manager::Add(std::shared_ptr<Runnable> runnable) {
  MutexLock lock(mu_);
  // Kept in the list even when launched now. Before Start publishes run_ctx_, or before the
  // election is won, the list is all that remembers it, and Start or startLeading launches it from
  // there.
  runnables_.push_back(runnable);
  if (run_ctx_ && (!runnable->NeedLeaderElection() || elected_.Fired())) {
    launch(std::move(runnable), *run_ctx_);
  }
  return {};
}

Status Manager::AddHealthzCheck(std::string name, healthz::Checker check) {
  return probe_server_->AddHealthzCheck(std::move(name), std::move(check));
}

Status Manager::AddReadyzCheck(std::string name, healthz::Checker check) {
  return probe_server_->AddReadyzCheck(std::move(name), std::move(check));
}

healthz::Checker Manager::CacheSyncedCheck() const {
  // Captures the manager by pointer, so the check must not be called after the manager is gone.
  return [this]() -> Status {
    if (caches_synced_) return {};
    return Fail("caches have not synced yet", ErrorKind::ServiceUnavailable);
  };
}

Status Manager::validateLeaderElection() const {
  if (!leader_election_) return {};
  if (leader_election_id_.empty()) {
    return Fail("LeaderElectionID must be configured", ErrorKind::Invalid);
  }
  if (leader_election_namespace_.empty()) {
    return Fail("LeaderElectionNamespace must be configured", ErrorKind::Invalid);
  }
  const auto& c = election_config_;
  // The comparisons are strict: 15s, 10s and 2s pass, while 10s, 10s and 2s fail. A positive retry
  // period makes the other two positive as well.
  if (!(c.lease_duration > c.renew_deadline && c.renew_deadline > c.retry_period && c.retry_period.count() > 0)) {
    return Fail("leader election needs lease duration > renew deadline > retry period > 0", ErrorKind::Invalid);
  }
  return {};
}

void Manager::startLeading() {
  MutexLock lock(mu_);
  // A win that arrives during shutdown starts nothing and leaves the signal unfired.
  if (!run_ctx_ || run_ctx_->Done()) return;
  for (auto& runnable : runnables_) {
    if (runnable->NeedLeaderElection()) launch(runnable, *run_ctx_);
  }
  // Fired under the same lock as the loop: a concurrent Add is either in the list above or sees
  // the signal and launches its runnable itself, never both.
  elected_.Fire();
}

Result<std::shared_ptr<Controller>> Manager::NewController(const std::string& name,
                                                           std::shared_ptr<Reconciler> reconciler,
                                                           ControllerOptions options, bool skip_name_validation) {
  {
    MutexLock lock(mu_);
    if (!skip_name_validation && controller_names_.contains(name)) {
      return Fail(Error(fmt::format("controller with name {} already exists. Controller names "
                                    "must be unique to avoid multiple controllers reporting to "
                                    "the same metric",
                                    name),
                        ErrorKind::AlreadyExists));
    }
    // Recorded even when validation is skipped, so a later controller of this name that is
    // validated is refused.
    controller_names_.insert(name);
  }
  auto controller =
      std::make_shared<Controller>(name, std::move(reconciler), std::move(options), logger_.WithName("controller"));
  // Add locks mu_ itself, which is why the name check sits in its own scope.
  KUBE_TRY_VOID(Add(controller));
  return controller;
}

void Manager::launch(std::shared_ptr<Runnable> runnable, const Context& ctx) {
  // Counted before the thread exists, so the shutdown wait cannot see zero while a runnable is
  // about to start.
  ++running_;
  threads_.emplace_back([this, runnable = std::move(runnable), ctx] {
    auto result = runnable->Start(ctx);
    // An error counts as a failure only while the context is live; after that it is just logged. A
    // runnable that returns success early stops nothing else.
    if (!result && !ctx.Done()) {
      {
        MutexLock lock(mu_);
        if (!first_error_) first_error_ = result.error();
      }
      stop_all_();
    } else if (!result) {
      logger_.Error(result.error(), "runnable failed while stopping");
    }
    {
      MutexLock lock(mu_);
      --running_;
    }
    stopped_.notify_all();
  });
}

Status Manager::Start(const Context& ctx) {
  std::string identity;
  if (leader_election_) {
    // Checked again because the public constructor, unlike New, neither validates the election
    // settings nor binds the endpoints.
    KUBE_TRY_VOID(validateLeaderElection());
    identity = KUBE_TRY(leaderelection::NewIdentity());
  }
  if (metrics_server_->Enabled()) {
    KUBE_TRY_WRAP(metrics_server_->Listen(), "failed to start metrics server");
    logger_.Info("Starting metrics server", "bindAddress", metrics_server_->Address());
  }
  if (probe_server_->Enabled()) {
    KUBE_TRY_WRAP(probe_server_->Listen(), "failed to start health probe server");
    logger_.Info("Starting health probe server", "bindAddress", probe_server_->Address());
  }
  // A child context lets a failing runnable stop the others without cancelling the caller's
  // context.
  auto [run_ctx, stop_all] = WithCancel(ctx);
  std::shared_ptr<Runnable> cache_runnable = std::make_shared<PartRunnable<InformerCache>>(*cache_);
  {
    MutexLock lock(mu_);
    if (run_ctx_) return Fail("manager already started");
    stop_all_ = stop_all;
    launch(cache_runnable, run_ctx);
    // Launched before the cache sync, so the endpoints can answer while the cache is still
    // filling.
    if (metrics_server_->Enabled()) {
      launch(std::make_shared<PartRunnable<metrics::Server>>(*metrics_server_), run_ctx);
    }
    if (probe_server_->Enabled()) {
      launch(std::make_shared<PartRunnable<healthz::ProbeServer>>(*probe_server_), run_ctx);
    }
  }
  // Waits without mu_, since a cache that fails needs the lock to record its error before it
  // cancels run_ctx.
  if (cache_->WaitForCacheSync(run_ctx)) {
    caches_synced_ = true;
  } else if (!run_ctx.Done()) {
    stop_all();
  }
  {
    MutexLock lock(mu_);
    // Published in the same critical section as the launches: a runnable added earlier is started
    // by this loop, one added later by Add.
    run_ctx_ = run_ctx;
    if (!run_ctx.Done()) {
      for (auto& runnable : runnables_) {
        if (!leader_election_ || !runnable->NeedLeaderElection()) launch(runnable, run_ctx);
      }
      if (leader_election_) {
        launch(std::make_shared<ElectionRunnable>(*this, std::move(identity)), run_ctx);
      }
    }
  }
  run_ctx.Wait();
  logger_.Info("Stopping and waiting for runnables");
  // Runnables that stop on their own within the grace period do so cleanly; a request one
  // of them still waits for after it may run under a background context, which nothing
  // else would end.
  {
    MutexLock lock(mu_);
    // The wait gives up mu_, letting threads decrement running_. With a timeout of 2s, runnables
    // that all return after 300ms end it then; one that hangs ends it at 2s.
    stopped_.wait_for(lock.native(), graceful_shutdown_timeout_, [this]() KUBE_REQUIRES(mu_) { return running_ == 0; });
  }
  end_clients_();
  std::vector<std::jthread> threads;
  {
    MutexLock lock(mu_);
    threads.swap(threads_);
  }
  // This join has no time limit, so Start returns only once each of these threads has ended.
  threads.clear();  // joins
  MutexLock lock(mu_);
  run_ctx_.reset();
  logger_.Info("Wait completed, proceeding to shutdown the manager");
  // Read after the join, so an error recorded by any of those threads is visible. A plain end of
  // ctx leaves it empty and Start succeeds.
  if (first_error_) return Fail(*first_error_);
  return {};
}

}  // namespace kube
