#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stored_object.h"

namespace kube::sim {

// One open watch: the store pushes encoded event lines, the HTTP handler drains them.
class Watcher {
 public:
  Watcher(std::string storageKey, std::string apiVersion, std::string kind, Selectors selectors, bool bookmarks);

  // Takes the pending lines, waiting up to `wait` when there are none.
  std::vector<std::string> Take(std::chrono::milliseconds wait);
  bool Closed() const;
  void Close();

  const std::string& StorageKey() const { return storageKey_; }
  const std::string& APIVersion() const { return apiVersion_; }
  const std::string& Kind() const { return kind_; }
  const Selectors& Filter() const { return selectors_; }
  bool Bookmarks() const { return bookmarks_; }

 private:
  friend class Store;
  void push(std::string line);

  std::string storageKey_;
  std::string apiVersion_;
  std::string kind_;
  Selectors selectors_;
  bool bookmarks_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};
using WatcherPtr = std::shared_ptr<Watcher>;

}  // namespace kube::sim
