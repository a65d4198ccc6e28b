#include "opsmetrics/tallies.h"

#include "kube/cache/informer.h"
#include "kube/core/object.h"
#include "opsmetrics/families.h"

namespace rulewarden::opsmetrics {

namespace {

std::string keyOf(const kube::Json& object) { return kube::GetNamespace(object) + "/" + kube::GetName(object); }

}  // namespace

Tallies::Tallies()
    : intents_(Families().intents), managed_(Families().managed_objects), entries_(Families().violation_entries) {
  for (const auto& kind : IntentKinds()) {
    for (const auto& state : IntentStates()) intents_.Pin({{"kind", kind}, {"state", state}});
  }
}

void Tallies::Track(const kube::Informer& informer) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  kinds_.try_emplace(&informer, Kind{informer.GVK().kind, RoleOf(informer.GVK()), {}});
}

void Tallies::Forget(const kube::Informer& informer) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(&informer);
  if (it == kinds_.end()) return;
  for (const auto& [key, contribution] : it->second.objects) apply(it->second.name, contribution, -1);
  kinds_.erase(it);
}

void Tallies::Set(const kube::Informer& informer, const kube::Json& object) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(&informer);
  if (it == kinds_.end()) return;
  Kind& kind = it->second;
  Contribution now = ContributionOf(kind.role, object);
  std::string key = keyOf(object);
  auto known = kind.objects.find(key);
  if (known == kind.objects.end()) {
    if (now.Empty()) return;
    apply(kind.name, now, +1);
    kind.objects.emplace(std::move(key), std::move(now));
    return;
  }
  if (known->second == now) return;
  // The new share first: a label set in both never passes through zero, which would drop
  // its series for a moment.
  apply(kind.name, now, +1);
  apply(kind.name, known->second, -1);
  if (now.Empty()) {
    kind.objects.erase(known);
  } else {
    known->second = std::move(now);
  }
}

void Tallies::Remove(const kube::Informer& informer, const kube::Json& object) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(&informer);
  if (it == kinds_.end()) return;
  auto known = it->second.objects.find(keyOf(object));
  if (known == it->second.objects.end()) return;
  apply(it->second.name, known->second, -1);
  it->second.objects.erase(known);
}

void Tallies::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  kinds_.clear();
  intents_.Clear();
  managed_.Clear();
  entries_.Clear();
}

void Tallies::apply(const std::string& kind, const Contribution& contribution, std::int64_t sign) {
  if (contribution.intent_state) intents_.Add({{"kind", kind}, {"state", *contribution.intent_state}}, sign);
  if (contribution.managed) managed_.Add({{"kind", kind}}, sign);
  for (const auto& entry : contribution.entries) {
    entries_.Add({{"policy_definition", entry.policy_definition}, {"enforcement_action", entry.enforcement_action}},
                 sign * entry.count);
  }
}

}  // namespace rulewarden::opsmetrics
