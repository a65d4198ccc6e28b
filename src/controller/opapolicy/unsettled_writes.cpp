/*
 * Keeps sets of object keys by policy UID under one mutex, with count_ as their total over all
 * policies.
 */
#include "controller/opapolicy/unsettled_writes.h"

namespace rulewarden::opapolicy {

void UnsettledWrites::Add(const std::string& policyUID, const kube::ObjectKey& key) {
  kube::MutexLock lock(mu_);
  if (count_ >= kMaxKeys) return;
  // A key already held is not counted twice.
  if (keys_[policyUID].insert(key).second) ++count_;
}

std::vector<kube::ObjectKey> UnsettledWrites::Of(const std::string& policyUID) const {
  kube::MutexLock lock(mu_);
  auto it = keys_.find(policyUID);
  if (it == keys_.end()) return {};
  // The caller gets a copy, so it can call Settle while looping over it.
  return {it->second.begin(), it->second.end()};
}

void UnsettledWrites::Settle(const std::string& policyUID, const kube::ObjectKey& key) {
  kube::MutexLock lock(mu_);
  auto it = keys_.find(policyUID);
  if (it == keys_.end() || it->second.erase(key) == 0) return;
  --count_;
  if (it->second.empty()) keys_.erase(it);
}

}  // namespace rulewarden::opapolicy
