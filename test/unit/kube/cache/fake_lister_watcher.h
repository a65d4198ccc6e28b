#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "kube/cache/list_watcher.h"

namespace kube::testing {

// An in-memory kind with a resource-version history, standing in for the server side of
// list and watch so that reflector edge cases (dropped watches, expired history) can be
// produced on demand.
class FakeKind {
 public:
  void Put(const std::string& name, Json spec, Json metadata = Json::object()) {
    std::lock_guard lock(mu_);
    metadata["name"] = name;
    metadata["resourceVersion"] = std::to_string(++rv_);
    Json obj = {{"metadata", std::move(metadata)}, {"spec", std::move(spec)}};
    bool existed = objects_.contains(name);
    objects_[name] = obj;
    history_.push_back({existed ? "MODIFIED" : "ADDED", obj});
    cv_.notify_all();
  }
  void Delete(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return;
    Json obj = it->second;
    obj["metadata"]["resourceVersion"] = std::to_string(++rv_);
    objects_.erase(it);
    history_.push_back({"DELETED", obj});
    cv_.notify_all();
  }
  // Ends every open watch cleanly, as a server restart or timeout does.
  void CloseWatches() {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
  }
  // Holds back events from open watches until ForgetHistory, so that changes made in
  // between are seen only through a relist.
  void PauseWatches() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  // Drops the event history and ends open watches: a re-watch from any earlier version
  // gets 410.
  void ForgetHistory() {
    std::lock_guard lock(mu_);
    paused_ = false;
    history_start_ = rv_;
    history_.clear();
    ++generation_;
    cv_.notify_all();
  }
  int lists() const {
    std::lock_guard lock(mu_);
    return lists_;
  }

  class Stream : public WatchStream {
   public:
    Stream(FakeKind& kind, std::uint64_t from, int generation)
        : kind_(kind), next_rv_(from + 1), generation_(generation) {}
    Result<std::optional<WatchEvent>> Next(const Context& ctx) override {
      std::unique_lock lock(kind_.mu_);
      while (true) {
        if (ctx.Done()) return Fail(*ctx.Err());
        if (kind_.generation_ != generation_) return std::optional<WatchEvent>();
        for (const auto& ev : kind_.paused_ ? std::deque<WatchEvent>{} : kind_.history_) {
          auto rv = std::stoull(ev.object["metadata"]["resourceVersion"].get<std::string>());
          if (rv >= next_rv_) {
            next_rv_ = rv + 1;
            return std::optional<WatchEvent>(ev);
          }
        }
        kind_.cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }

   private:
    FakeKind& kind_;
    std::uint64_t next_rv_;
    int generation_;
  };

  class ListerWatcherImpl : public ListerWatcher {
   public:
    explicit ListerWatcherImpl(FakeKind& kind) : kind_(kind) {}
    Result<ListResult> List(const Context&, const ListOptions&, ListConsumer& consumer) override {
      std::lock_guard lock(kind_.mu_);
      ++kind_.lists_;
      for (const auto& [name, obj] : kind_.objects_) consumer.Item(obj);
      return ListResult{std::to_string(kind_.rv_)};
    }
    Result<std::unique_ptr<WatchStream>> Watch(const Context&, const WatchOptions& opts) override {
      std::lock_guard lock(kind_.mu_);
      auto from = std::stoull(opts.resource_version.empty() ? "0" : opts.resource_version);
      if (from < kind_.history_start_) {
        return Fail(Error("too old resource version", ErrorKind::Gone).WithCode(410));
      }
      return std::unique_ptr<WatchStream>(std::make_unique<Stream>(kind_, from, kind_.generation_));
    }

   private:
    FakeKind& kind_;
  };

  std::unique_ptr<ListerWatcher> NewListerWatcher() { return std::make_unique<ListerWatcherImpl>(*this); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Json> objects_;
  std::deque<WatchEvent> history_;
  std::uint64_t rv_ = 0;
  std::uint64_t history_start_ = 0;
  int generation_ = 0;
  int lists_ = 0;
  bool paused_ = false;
};

}  // namespace kube::testing
