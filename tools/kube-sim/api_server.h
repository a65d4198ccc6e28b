#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "admin_state.h"
#include "controllers.h"
#include "discovery.h"
#include "kube/core/result.h"
#include "kube/core/thread_annotations.h"
#include "rbac_authorizer.h"
#include "resource_type.h"
#include "sim_options.h"
#include "store.h"
#include "tls_material.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kube::sim {

// The stand-in API server: the store, the controllers, and the REST, discovery and admin
// endpoints over HTTP/1.1 (TLS with a bearer token unless insecure).
class ApiServer {
 public:
  static Result<std::unique_ptr<ApiServer>> Create(const SimOptions& options);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Binds and serves on a thread of its own; returns once requests are accepted.
  Status Start();
  void Stop();
  // Cuts every connection (watches included), closes the listener and opens it again on the
  // same port after `down`, keeping all state; done on a thread of its own, so an admin
  // request can ask for it and still be answered. A request while one is under way is
  // folded into it.
  void RequestListenerRestart(std::chrono::milliseconds down);

  std::string Address() const;  // HOST:PORT actually bound
  std::string URL() const;
  // The token of Kubeconfig(): a service account's under -rbac, else the admin token.
  std::string Token() const { return rbac_user_ ? sa_token_ : token_; }
  std::string AdminToken() const { return token_; }
  const std::string& CAPem() const { return tls_.caPem; }
  std::string Kubeconfig() const { return kubeconfigWith(Token()); }
  std::string AdminKubeconfig() const { return kubeconfigWith(token_); }
  // Write a kubeconfig through a temporary file and a rename, so a reader never sees half.
  Status WriteKubeconfig(const std::string& path) const { return writeFile(path, Kubeconfig()); }
  Status WriteAdminKubeconfig(const std::string& path) const { return writeFile(path, AdminKubeconfig()); }

  Store& GetStore() { return store_; }
  ResourceRegistry& Registry() { return registry_; }
  Controllers& GetControllers() { return *controllers_; }
  AdminState& Admin() { return admin_; }

 private:
  explicit ApiServer(SimOptions options, ServerVersion version);
  Status bootstrap();
  Status loadCRDs(const std::string& dir);
  // Creates the HTTP server, binds it to port_ (any port while that is 0) and serves.
  Status openListener();
  void restartLoop(std::stop_token stop);
  void restartListener(std::chrono::milliseconds down, std::stop_token stop);
  void installRoutes();
  std::string kubeconfigWith(const std::string& token) const;
  Status writeFile(const std::string& path, const std::string& text) const;
  // The user a request's bearer token belongs to; null when it has none of ours.
  const UserInfo* authenticate(const httplib::Request& req) const;
  // Authorizes a request under -rbac; false once it has been answered (refused, or a
  // self-review, which is answered here).
  bool authorize(const httplib::Request& req, httplib::Response& res, const RequestInfo& info);
  void handle(const httplib::Request& req, httplib::Response& res);
  // For a stale-conflict fault: rewrites the object the update or patch names at a new
  // resourceVersion and yields the Conflict the request then meets; nothing when there is
  // no such object.
  std::optional<ApiError> staleConflict(const RequestInfo& info);
  // Routes a request on a resource to the handler of its verb, once the path names a
  // resource (and subresource) kube-sim serves.
  void handleResource(const httplib::Request& req, httplib::Response& res, const RequestInfo& info);
  void handleGet(const httplib::Request& req, httplib::Response& res, const ResourceType& rt, const RequestInfo& info,
                 Subresource sub);
  void handleCreate(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                    const RequestInfo& info, Subresource sub);
  void handleUpdate(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                    const RequestInfo& info, Subresource sub);
  void handlePatch(const httplib::Request& req, httplib::Response& res, const ResourceType& rt, const RequestInfo& info,
                   Subresource sub);
  void handleDelete(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                    const RequestInfo& info);
  void handleAdmin(const httplib::Request& req, httplib::Response& res);
  void handleList(const httplib::Request& req, httplib::Response& res, const ResourceType& rt, const RequestInfo& info);
  void handleScale(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                   const RequestInfo& info);
  void handleWatch(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                   const RequestInfo& info);

  SimOptions options_;
  ServerVersion version_;
  TlsMaterial tls_;
  std::string token_;
  std::string sa_token_;
  UserInfo admin_user_{"system:admin", {"system:masters", "system:authenticated"}};
  std::optional<UserInfo> rbac_user_;
  std::unique_ptr<RbacAuthorizer> authorizer_;
  Store store_;
  ResourceRegistry registry_;
  std::unique_ptr<Controllers> controllers_;
  AdminState admin_;
  std::unique_ptr<httplib::Server> http_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread serve_thread_;
  std::atomic<bool> serving_{false};  // until the serving thread leaves the HTTP server's loop
  kube::Mutex restart_mu_;
  std::condition_variable_any restart_cv_;
  std::optional<std::chrono::milliseconds> restart_down_ KUBE_GUARDED_BY(restart_mu_);
  std::atomic<std::int64_t> listener_restarts_{0};
  std::jthread restart_thread_;
};

}  // namespace kube::sim
