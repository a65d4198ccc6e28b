/*
 * Serves repeated decodes of an unchanged text from a map keyed by owner, with a list that orders
 * the owners by last use. A hit moves its owner to the young end and returns a copy. A miss
 * decodes outside the lock, then stores the result and evicts from the old end until the estimated
 * bytes fit the budget. Map, list and byte count change together under one mutex.
 */
#include "controller/util/decoded_texts.h"

namespace rulewarden::util {

kube::Result<kube::Json> DecodedTexts::Decode(std::string_view owner, const std::string& text) {
  {
    kube::MutexLock lock(mu_);
    if (auto it = by_owner_.find(owner); it != by_owner_.end() && it->second.text == text) {
      oldest_first_.splice(oldest_first_.end(), oldest_first_, it->second.age);
      return *it->second.tree;
    }
  }
  // Runs unlocked, so a slow decode holds up no other owner. Two threads missing on one owner may
  // both decode, and the later keep wins. A failure returns here, leaving the owner's older entry
  // in place.
  kube::Json decoded = KUBE_TRY(decoder_(text));
  keep(owner, text, std::make_shared<const kube::Json>(decoded));
  return decoded;
}

void DecodedTexts::keep(std::string_view owner, const std::string& text, std::shared_ptr<const kube::Json> tree) {
  const std::size_t cost = costOf(text);
  kube::MutexLock lock(mu_);
  // The owner's older text goes whether or not the new one fits.
  if (auto old = by_owner_.find(owner); old != by_owner_.end()) dropLocked(old);
  // With the default budget of 16777216 and ten bytes charged per text byte, a text above 1677721
  // bytes is decoded on each call and never kept.
  if (cost > budget_) return;
  auto [it, inserted] = by_owner_.try_emplace(std::string(owner));
  it->second.text = text;
  it->second.tree = std::move(tree);
  it->second.cost = cost;
  // The view points into the map's own key, which stays put when the map rehashes; a view of the
  // caller's owner could dangle.
  it->second.age = oldest_first_.insert(oldest_first_.end(), std::string_view(it->first));
  held_ += cost;
  while (held_ > budget_) dropLocked(by_owner_.find(oldest_first_.front()));
}

void DecodedTexts::dropLocked(std::unordered_map<std::string, Entry, OwnerHash, std::equal_to<>>::iterator it) {
  held_ -= it->second.cost;
  // The list node goes before the map entry, because its view and the iterator to it both depend
  // on that entry.
  oldest_first_.erase(it->second.age);
  by_owner_.erase(it);
}

std::size_t DecodedTexts::HeldBytes() const {
  kube::MutexLock lock(mu_);
  return held_;
}

std::size_t DecodedTexts::Size() const {
  kube::MutexLock lock(mu_);
  return by_owner_.size();
}

}  // namespace rulewarden::util
