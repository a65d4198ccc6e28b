/*
 * Keeps the operator gauges equal to the sum of what each tracked informer's objects contribute.
 * An event is turned into a Contribution and applied with a sign, both to the shared series and to
 * the totals of its informer; those totals let Forget take back an informer's whole share without
 * seeing its objects again. One mutex covers all of it, since the label tallies do no locking
 * themselves.
 */
#include "opsmetrics/tallies.h"

#include "kube/cache/informer.h"
#include "kube/core/object.h"
#include "opsmetrics/families.h"

namespace rulewarden::opsmetrics {

Tallies::Tallies()
    : intents_(Families().intents), managed_(Families().managed_objects), entries_(Families().violation_entries) {
  // Three kinds times four states pin twelve series, which read 0 until an intent is counted.
  for (const auto& kind : IntentKinds()) {
    for (const auto& state : IntentStates()) intents_.Pin({{"kind", kind}, {"state", state}});
  }
}

void Tallies::Track(const kube::Informer& informer) {
  kube::MutexLock lock(mu_);
  // A Track that comes after Close must not bring series back.
  if (closed_) return;
  // An informer tracked twice keeps the totals it has.
  kinds_.try_emplace(&informer, Kind{informer.GVK().kind, RoleOf(informer.GVK()), {}});
}

void Tallies::Forget(const kube::Informer& informer) {
  kube::MutexLock lock(mu_);
  auto it = kinds_.find(&informer);
  if (it == kinds_.end()) return;
  const Kind& kind = it->second;
  for (const auto& [state, count] : kind.totals.intent_states) {
    intents_.Add({{"kind", kind.name}, {"state", state}}, -count);
  }
  if (kind.totals.managed != 0) managed_.Add({{"kind", kind.name}}, -kind.totals.managed);
  for (const auto& [labels, count] : kind.totals.entries) {
    entries_.Add({{"policy_definition", labels.first}, {"enforcement_action", labels.second}}, -count);
  }
  kinds_.erase(it);
}

void Tallies::Add(const kube::Informer& informer, const kube::Json& object) {
  kube::MutexLock lock(mu_);
  auto it = kinds_.find(&informer);
  if (it == kinds_.end()) return;
  apply(it->second, ContributionOf(it->second.role, object), +1);
}

void Tallies::Update(const kube::Informer& informer, const kube::Json& old_object, const kube::Json& new_object) {
  kube::MutexLock lock(mu_);
  auto it = kinds_.find(&informer);
  if (it == kinds_.end()) return;
  Contribution before = ContributionOf(it->second.role, old_object);
  Contribution now = ContributionOf(it->second.role, new_object);
  if (before == now) return;
  // The new share first: a label set in both never passes through zero, which would drop
  // its series for a moment.
  apply(it->second, now, +1);
  // An entry count going from 3 to 5 runs 3, 8, 5; the other order would pass 0.
  apply(it->second, before, -1);
}

void Tallies::Remove(const kube::Informer& informer, const kube::Json& object) {
  kube::MutexLock lock(mu_);
  auto it = kinds_.find(&informer);
  if (it == kinds_.end()) return;
  // Subtracts what the object adds in the state given here, so this must be the state last
  // counted, or the totals drift.
  apply(it->second, ContributionOf(it->second.role, object), -1);
}

void Tallies::Close() {
  kube::MutexLock lock(mu_);
  closed_ = true;
  kinds_.clear();
  intents_.Clear();
  managed_.Clear();
  entries_.Clear();
}

// Callers hold mu_. Sign is +1 to count a contribution and -1 to take it back; the shared series
// and the kind's totals must change alike, or Forget would subtract the wrong amounts.
void Tallies::apply(Kind& kind, const Contribution& contribution, std::int64_t sign) {
  // Totals drop the label sets that reach zero, so a kind holds only what it adds now.
  auto add = [sign](auto& totals, const auto& key, std::int64_t delta) {
    auto [it, inserted] = totals.try_emplace(key, 0);
    it->second += sign * delta;
    if (it->second == 0) totals.erase(it);
  };
  if (contribution.intent_state) {
    intents_.Add({{"kind", kind.name}, {"state", *contribution.intent_state}}, sign);
    add(kind.totals.intent_states, *contribution.intent_state, 1);
  }
  if (contribution.managed) {
    managed_.Add({{"kind", kind.name}}, sign);
    kind.totals.managed += sign;
  }
  for (const auto& entry : contribution.entries) {
    entries_.Add({{"policy_definition", entry.policy_definition}, {"enforcement_action", entry.enforcement_action}},
                 sign * entry.count);
    add(kind.totals.entries, std::make_pair(entry.policy_definition, entry.enforcement_action), entry.count);
  }
}

}  // namespace rulewarden::opsmetrics
