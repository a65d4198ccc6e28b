#include "startup/startup.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include "apis/apis.h"
#include "clustermetadata/pod_namespace.h"
#include "common/cluster_uid.h"
#include "controller/detachconfig/detach_lock.h"
#include "k8sdiscovery/vendor.h"
#include "kube/client/direct_client.h"
#include "kube/client/rest_config.h"
#include "kube/controller/manager.h"
#include "kube/controller/watch_manager.h"
#include "kube/core/builtin_kinds.h"
#include "kube/flags/flag_set.h"
#include "kube/log/global.h"
#include "kube/metrics/rest_client_metrics.h"
#include "kube/signals/signal_context.h"
#include "opsmetrics/operator_metrics.h"
#include "startup/background_tasks.h"
#include "startup/controllers.h"
#include "startup/detect_detach_config.h"
#include "startup/dynamic_cache.h"
#include "startup/webhook_manifests.h"

namespace rulewarden::startup {

namespace {

int fatal(const kube::log::Logger& logger, const kube::Error& err, std::string_view message) {
  logger.Error(err, message);
  return kExitFatal;
}

// The connection settings, with every client built from them counting its requests in
// the process's metrics and naming the agent and its version to the API server.
kube::Result<kube::RestConfig> lookUpConfig(const kube::client::ConfigFlags& flags) {
  auto config = KUBE_TRY(kube::client::GetConfig(flags));
  config.metrics = kube::metrics::RestClientRequestMetrics();
  if (config.user_agent.empty()) config.user_agent = kube::DefaultUserAgent("rulewarden", RULEWARDEN_VERSION);
  return config;
}

// A look-up after the first one: it worked moments ago, so a failure now is reported by
// the look-up itself and ends start-up.
kube::Result<kube::RestConfig> lookUpConfigAgain(const kube::client::ConfigFlags& flags,
                                                 const kube::log::Logger& logger) {
  auto config = lookUpConfig(flags);
  if (!config) logger.WithName("client").WithName("config").Error(config.error(), "unable to get kubeconfig");
  return config;
}

// Adds the agent's kinds to the manager's scheme, so that every client and controller
// built on it knows them.
kube::Status registerAPIs(kube::Scheme& scheme) { return apis::AddToScheme(scheme); }

// Ends the process from a background task: nothing of the running agent is worth a clean
// shutdown once the task has failed, and waiting for it could hang.
[[noreturn]] void exitAtOnce(int status) { std::_Exit(status); }

}  // namespace

int Run(int argc, const char* const* argv) {
  Options options;
  kube::flags::FlagSet command_line(argc > 0 ? argv[0] : "rulewarden");
  command_line.StringVar(&options.metrics_addr, "metrics-addr", ":8080", "The address the metric endpoint binds to.");
  command_line.StringVar(&options.log_level, "log-level", "", "Set log level (debug/info/warn/error). default=info.");
  command_line.StringVar(&options.health_probe_addr, "health-probe-addr", "",
                         "The address the probe endpoint binds to.");
  command_line.BoolVar(&options.leader_elect, "leader-elect", false,
                       "Enable leader election for controller manager. Enabling this will ensure "
                       "there is only one active controller manager.");
  kube::client::RegisterConfigFlags(command_line, options.connection);
  if (auto parsed = command_line.Parse(argc, argv); !parsed) {
    return kube::flags::ExitStatus(parsed.error());  // the parser has printed why
  }
  auto level = kube::log::ParseLevel(options.log_level);
  if (!level) {
    std::cerr << level.error().Message() << '\n';
    return kExitCommandLine;
  }

  kube::Context ctx = kube::signals::SetupSignalContext();

  kube::log::Logger logger = kube::log::NewProduction(kube::log::AtomicLevel(*level));
  kube::log::SetGlobal(logger);
  return RunAgent(ctx, options, logger);
}

int RunAgent(const kube::Context& ctx, const Options& options, const kube::log::Logger& logger, const Hooks& hooks) {
  // Shared by pointer with every controller, so it is made first and outlives the manager.
  detachconfig::DetachLock detach_lock;

  logger.Info("setting up client for manager");
  auto config = lookUpConfig(options.connection);
  if (!config) return fatal(logger, config.error(), "unable to set up client config");

  logger.Info("setting up manager");
  kube::ManagerOptions manager_options;
  manager_options.scheme = kube::NewDefaultScheme();
  manager_options.metrics_bind_address = options.metrics_addr;
  manager_options.health_probe_bind_address = options.health_probe_addr;
  manager_options.logger = logger;
  if (options.leader_elect) {
    auto pod_namespace = clustermetadata::GetPodNamespace();
    if (!pod_namespace) return fatal(logger, pod_namespace.error(), "unable to get pod namespace");
    manager_options.leader_election = true;
    manager_options.leader_election_namespace = *pod_namespace;
    manager_options.leader_election_id = kLeaderElectionID;
  }
  auto created = kube::Manager::New(*config, std::move(manager_options));
  if (!created) {
    return fatal(logger, created.error(), "unable to set up overall controller manager");
  }
  kube::Manager& manager = **created;
  if (auto s = manager.AddHealthzCheck("healthz", kube::healthz::Ping); !s) {
    return fatal(logger, s.error(), "unable to set up health check");
  }
  if (auto s = manager.AddReadyzCheck("readyz", manager.CacheSyncedCheck()); !s) {
    return fatal(logger, s.error(), "unable to set up ready check");
  }

  // Leftovers that cannot be removed now are retried at the next start; they do not stop
  // the agent.
  if (auto s = DeleteWebhookManifests(ctx, manager.GetClient(), logger); !s) {
    logger.Error(s.error(), "error deleting webhook manifest");
  }

  logger.Info("Registering Components.");
  logger.Info("setting up scheme");
  if (auto s = registerAPIs(manager.GetScheme()); !s) {
    return fatal(logger, s.error(), "unable add APIs to scheme");
  }

  auto dynamic_cache = AsDynamicCache(manager.GetCache());
  if (!dynamic_cache) return fatal(logger, dynamic_cache.error(), "fetching dynamic cache");

  // Binding to the cache cannot fail; the manager starts and stops the watch manager.
  auto watch_manager = std::make_shared<kube::WatchManager>(**dynamic_cache, logger.WithName("watch-manager"));
  if (auto s = manager.Add(watch_manager); !s) {
    return fatal(logger, s.error(), "unable to register watch manager to the manager");
  }

  auto vendor = k8sdiscovery::NewVendor(ctx, &manager.GetConfig());
  if (!vendor) return fatal(logger, vendor.error(), "unable to discover k8s client");
  logger.Info("Kubernetes server version", "version", k8sdiscovery::GetServerVersion(vendor->get())->git_version);

  // The cache does not run yet: the cluster UID and the pending detach are read straight
  // from the API server.
  auto direct_config = lookUpConfigAgain(options.connection, logger);
  if (!direct_config) return kExitFatal;
  auto direct_client = kube::NewDirectClient(*direct_config);
  if (!direct_client) return fatal(logger, direct_client.error(), "failed to get a k8s client");

  auto cluster_uid = common::GetLatestClusterUID(ctx, **direct_client);
  if (!cluster_uid) return fatal(logger, cluster_uid.error(), "failed to fetch clusterUID");

  auto sweep_config = lookUpConfigAgain(options.connection, logger);
  if (!sweep_config) return kExitFatal;
  if (auto s = detectDetachConfig(ctx, *sweep_config, manager.GetScheme(), detach_lock, *cluster_uid, logger); !s) {
    return fatal(logger, s.error(), "detecting DetachConfig");
  }

  ControllerWiring wiring{
      .manager = manager,
      .watch_manager = *watch_manager,
      .vendor = *vendor,
      .detach_lock = detach_lock,
      .cluster_uid = *cluster_uid,
      .update_cluster_uid = [](const kube::Context& c,
                               kube::Client& client) { return common::GetLatestClusterUID(c, client); },
  };
  if (auto s = addDetachConfigController(wiring); !s) {
    return fatal(logger, s.error(), "unable to register detachconfig controller to the manager");
  }

  logger.Info("Removing stale OPA violations");
  BackgroundTasks background(ctx);
  background.Go(
      [&](const kube::Context& task_ctx) -> kube::Status {
        // A follower must not delete what the leader's controllers may be writing.
        if (!manager.Elected().Wait(task_ctx)) return {};
        return hooks.remove_stale_violations(task_ctx, *sweep_config, manager.GetScheme(), logger);
      },
      [&logger](const kube::Error& err) {
        logger.Error(err, "removing stale OPA violations");
        exitAtOnce(kExitFatal);
      });

  if (auto s = addOpaPolicyController(wiring); !s) {
    return fatal(logger, s.error(), "unable to register opapolicy controller to the manager");
  }
  if (auto s = addPolicyDefinitionController(wiring); !s) {
    return fatal(logger, s.error(), "unable to register policy definition controller to the manager");
  }
  if (auto s = addNamespaceQuotaPolicyController(wiring); !s) {
    return fatal(logger, s.error(), "unable to register namespacequotapolicy controller to the manager");
  }

  // Series on /metrics only: without them the agent still enforces, so a failure is logged.
  auto operator_metrics = opsmetrics::Register(manager, detach_lock, logger);
  if (!operator_metrics) logger.Error(operator_metrics.error(), "unable to register operator metrics");

  logger.Info("Starting the Cmd.");
  if (auto s = manager.Start(ctx); !s) return fatal(logger, s.error(), "unable to run the manager");

  background.Wait();
  return kExitOK;
}

}  // namespace rulewarden::startup
