#include "controller/util/decoded_texts.h"

namespace rulewarden::util {

kube::Result<kube::Json> DecodedTexts::Decode(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (auto it = by_text_.find(text); it != by_text_.end()) {
      oldest_first_.splice(oldest_first_.end(), oldest_first_, it->second.age);
      return *it->second.tree;
    }
  }
  kube::Json decoded = KUBE_TRY(decoder_(text));
  keep(text, std::make_shared<const kube::Json>(decoded));
  return decoded;
}

void DecodedTexts::keep(const std::string& text, std::shared_ptr<const kube::Json> tree) {
  const std::size_t cost = costOf(text);
  if (cost > budget_) return;
  std::lock_guard lock(mu_);
  auto [it, inserted] = by_text_.try_emplace(text);
  if (!inserted) return;  // another reconcile kept it meanwhile
  it->second.tree = std::move(tree);
  it->second.cost = cost;
  it->second.age = oldest_first_.insert(oldest_first_.end(), std::string_view(it->first));
  held_ += cost;
  while (held_ > budget_) {
    auto oldest = by_text_.find(oldest_first_.front());
    held_ -= oldest->second.cost;
    oldest_first_.pop_front();
    by_text_.erase(oldest);
  }
}

std::size_t DecodedTexts::HeldBytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t DecodedTexts::Size() const {
  std::lock_guard lock(mu_);
  return by_text_.size();
}

}  // namespace rulewarden::util
