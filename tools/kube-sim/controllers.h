#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kube/core/thread_annotations.h"
#include "resource_type.h"
#include "store.h"

namespace kube::sim {

// The cluster's controllers that a bare API server lacks but every test of the agent relies
// on: the garbage collector (ownerReferences, orphan and foreground deletion), the namespace
// controller, CRD serving and cleanup, and, with gatekeeper on, Gatekeeper's template
// controller. Driven by store events on one thread of its own.
class Controllers {
 public:
  Controllers(Store& store, ResourceRegistry& registry, bool gatekeeper);
  ~Controllers();
  Controllers(const Controllers&) = delete;
  Controllers& operator=(const Controllers&) = delete;

  void Start();
  void Stop();
  // Blocks until no work is pending (for tests and orderly start-up).
  void WaitIdle();

 private:
  void onEvent(const StoreEvent& e);  // under the store lock: only records work
  void run(std::stop_token stop);
  void collectGarbage(const std::string& ownerUID);
  void rememberDeleted(const std::string& uid) KUBE_REQUIRES(mu_);
  void finishNamespace(const std::string& ns);
  void cleanupCRD(const std::string& crdName);
  void syncTemplate(const std::string& templateName);
  ResourceTypePtr typeOf(const std::string& storageKey) const;

  Store& store_;
  ResourceRegistry& registry_;
  bool gatekeeper_;

  kube::Mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> owner_uids_ KUBE_GUARDED_BY(mu_);
  // The uids of the most recently deleted objects, so that a dependent written later that
  // names one is collected; owners that never existed (test fixtures) are left alone.
  static constexpr std::size_t kDeletedUIDsKept = 100000;
  std::set<std::string> deleted_uids_ KUBE_GUARDED_BY(mu_);
  std::deque<std::string> deleted_order_ KUBE_GUARDED_BY(mu_);
  std::set<std::string> namespaces_ KUBE_GUARDED_BY(mu_);
  std::set<std::string> crds_ KUBE_GUARDED_BY(mu_);
  std::set<std::string> templates_ KUBE_GUARDED_BY(mu_);
  std::set<std::string> terminating_namespaces_ KUBE_GUARDED_BY(mu_);
  std::map<std::string, std::string> terminating_crds_
      KUBE_GUARDED_BY(mu_);  // storage key of the served kind -> CRD name
  // CRD name -> storage key it serves; touched by onEvent alone, under the store's lock.
  std::map<std::string, std::string> crd_storage_keys_;
  std::set<std::string> drop_storage_ KUBE_GUARDED_BY(mu_);
  bool busy_ KUBE_GUARDED_BY(mu_) = false;
  std::condition_variable_any idle_;
  std::jthread thread_;
};

}  // namespace kube::sim
