#include "watcher.h"

namespace kube::sim {

Watcher::Watcher(std::string storageKey, std::string apiVersion, std::string kind, Selectors selectors,
                 bool bookmarks)
    : storageKey_(std::move(storageKey)),
      apiVersion_(std::move(apiVersion)),
      kind_(std::move(kind)),
      selectors_(std::move(selectors)),
      bookmarks_(bookmarks) {}

std::vector<std::string> Watcher::Take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; });
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}

bool Watcher::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Watcher::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
}

}  // namespace kube::sim
