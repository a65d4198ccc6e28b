#include "kube/controller/manager.h"

#include <fmt/format.h>

#include "kube/client/direct_client.h"
#include "kube/core/builtin_kinds.h"
#include "kube/metrics/rest_client_metrics.h"

namespace kube {

namespace {

// Lets the cache's own Start run beside the other runnables.
class CacheRunnable : public Runnable {
 public:
  explicit CacheRunnable(InformerCache& cache) : cache_(cache) {}
  Status Start(const Context& ctx) override { return cache_.Start(ctx); }

 private:
  InformerCache& cache_;
};

}  // namespace

Result<std::unique_ptr<Manager>> Manager::New(const RestConfig& config, ManagerOptions options) {
  RestConfig counted = config;
  if (!counted.metrics) counted.metrics = metrics::RestClientRequestMetrics();
  auto [lifetime, end_clients] = WithCancel(config.lifetime);
  counted.lifetime = lifetime;
  auto direct = KUBE_TRY(NewDirectClient(counted));
  auto manager = std::make_unique<Manager>(counted, std::move(direct), std::move(options));
  manager->end_clients_ = end_clients;
  KUBE_TRY_VOID(WrapResult(manager->metrics_server_->Listen(), "failed to start metrics server"));
  return manager;
}

Manager::Manager(const RestConfig& config, std::shared_ptr<Client> direct, ManagerOptions options)
    : config_(config),
      scheme_(options.scheme ? std::move(options.scheme)
                             : std::shared_ptr<Scheme>(NewDefaultScheme())),
      logger_(options.logger),
      direct_(std::move(direct)),
      cache_(std::make_unique<InformerCache>(ClientInformerSourceFactory(direct_),
                                             logger_.WithName("cache"), options.reflector)),
      client_(std::make_unique<CachedClient>(*cache_, direct_)),
      metrics_server_(std::make_unique<metrics::Server>(options.metrics_bind_address)),
      graceful_shutdown_timeout_(options.graceful_shutdown_timeout) {}

Manager::~Manager() {
  stop_all_();
  end_clients_();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
}

Status Manager::Add(std::shared_ptr<Runnable> runnable) {
  std::lock_guard lock(mu_);
  runnables_.push_back(runnable);
  if (run_ctx_) launch(std::move(runnable), *run_ctx_);
  return {};
}

Result<std::shared_ptr<Controller>> Manager::NewController(const std::string& name,
                                                           std::shared_ptr<Reconciler> reconciler,
                                                           ControllerOptions options,
                                                           bool skip_name_validation) {
  {
    std::lock_guard lock(mu_);
    if (!skip_name_validation && controller_names_.contains(name)) {
      return Fail(Error(fmt::format("controller with name {} already exists. Controller names "
                                    "must be unique to avoid multiple controllers reporting to "
                                    "the same metric",
                                    name),
                        ErrorKind::AlreadyExists));
    }
    controller_names_.insert(name);
  }
  auto controller = std::make_shared<Controller>(name, std::move(reconciler), std::move(options),
                                                 logger_.WithName("controller"));
  KUBE_TRY_VOID(Add(controller));
  return controller;
}

// Called with mu_ held.
void Manager::launch(std::shared_ptr<Runnable> runnable, const Context& ctx) {
  ++running_;
  threads_.emplace_back([this, runnable = std::move(runnable), ctx] {
    auto result = runnable->Start(ctx);
    if (!result && !ctx.Done()) {
      {
        std::lock_guard lock(mu_);
        if (!first_error_) first_error_ = result.error();
      }
      stop_all_();
    } else if (!result) {
      logger_.Error(result.error(), "runnable failed while stopping");
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    stopped_.notify_all();
  });
}

Status Manager::Start(const Context& ctx) {
  if (metrics_server_->Enabled()) {
    KUBE_TRY_VOID(WrapResult(metrics_server_->Listen(), "failed to start metrics server"));
    logger_.Info("Starting metrics server", "bindAddress", metrics_server_->Address());
  }
  auto [run_ctx, stop_all] = WithCancel(ctx);
  std::shared_ptr<Runnable> cache_runnable = std::make_shared<CacheRunnable>(*cache_);
  std::vector<std::shared_ptr<Runnable>> pending;
  {
    std::lock_guard lock(mu_);
    if (run_ctx_) return Fail("manager already started");
    stop_all_ = stop_all;
    launch(cache_runnable, run_ctx);
    if (metrics_server_->Enabled()) {
      metrics::Server* server = metrics_server_.get();
      struct ServerRunnable : Runnable {
        explicit ServerRunnable(metrics::Server* s) : server(s) {}
        Status Start(const Context& c) override { return server->Start(c); }
        metrics::Server* server;
      };
      launch(std::make_shared<ServerRunnable>(server), run_ctx);
    }
  }
  if (!cache_->WaitForCacheSync(run_ctx) && !run_ctx.Done()) {
    stop_all();
  }
  {
    std::lock_guard lock(mu_);
    run_ctx_ = run_ctx;
    if (!run_ctx.Done()) {
      for (auto& runnable : runnables_) launch(runnable, run_ctx);
    }
  }
  run_ctx.Wait();
  logger_.Info("Stopping and waiting for runnables");
  // Runnables that stop on their own within the grace period do so cleanly; a request one
  // of them still waits for after it may run under a background context, which nothing
  // else would end.
  {
    std::unique_lock lock(mu_);
    stopped_.wait_for(lock, graceful_shutdown_timeout_, [this] { return running_ == 0; });
  }
  end_clients_();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
  std::lock_guard lock(mu_);
  run_ctx_.reset();
  logger_.Info("Wait completed, proceeding to shutdown the manager");
  if (first_error_) return Fail(*first_error_);
  return {};
}

}  // namespace kube
