#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kube/client/client_options.h"
#include "kube/core/thread_annotations.h"

namespace rulewarden::opapolicy {

// The OpaViolations a policy's failed writes may have changed all the same: a create or an
// update whose answer never came (a connection cut after the server made it) leaves an
// object, or this policy's entry in one, that neither the cache nor the cached client's own
// writes know of. The cleaning of the policy's next pass reads these from the server, so an
// entry the audit no longer reports is not left behind because the cache's index had not
// shown it yet. Bounded by count; beyond the bound nothing more is kept.
class UnsettledWrites {
 public:
  static constexpr std::size_t kMaxKeys = 4096;

  void Add(const std::string& policyUID, const kube::ObjectKey& key) KUBE_EXCLUDES(mu_);
  std::vector<kube::ObjectKey> Of(const std::string& policyUID) const KUBE_EXCLUDES(mu_);
  void Settle(const std::string& policyUID, const kube::ObjectKey& key) KUBE_EXCLUDES(mu_);

 private:
  mutable kube::Mutex mu_;
  std::map<std::string, std::set<kube::ObjectKey>> keys_ KUBE_GUARDED_BY(mu_);
  std::size_t count_ KUBE_GUARDED_BY(mu_) = 0;
};

}  // namespace rulewarden::opapolicy
