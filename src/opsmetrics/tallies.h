#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kube/core/json.h"
#include "opsmetrics/contribution.h"
#include "opsmetrics/labelled_tally.h"

namespace kube {
class Informer;
}

namespace rulewarden::opsmetrics {

// The state behind the cache-fed operator series: each tracked informer's objects with
// what they add to the series (only those that add something), and the series themselves.
// Every change moves the series by the difference between an object's old and new
// contribution, so an event costs what its object holds, whatever the size of the cache.
// Thread-safe: the informers' threads call it concurrently.
class Tallies {
 public:
  Tallies();

  // Starts counting the objects of an informer's kind; its objects follow through Set.
  void Track(const kube::Informer& informer);
  // Takes back everything the informer's objects added, and stops counting them.
  void Forget(const kube::Informer& informer);
  // The object as it is now (added, updated or listed again).
  void Set(const kube::Informer& informer, const kube::Json& object);
  void Remove(const kube::Informer& informer, const kube::Json& object);
  // Removes every series and ignores every later call: the owner is going away while an
  // informer may still hold a handler that reaches here.
  void Close();

 private:
  struct Kind {
    std::string name;
    KindRole role = KindRole::Other;
    std::unordered_map<std::string, Contribution> objects;  // by "namespace/name"
  };

  void apply(const std::string& kind, const Contribution& contribution, std::int64_t sign);

  std::mutex mu_;
  bool closed_ = false;
  std::map<const kube::Informer*, Kind> kinds_;
  LabelledTally intents_;
  LabelledTally managed_;
  LabelledTally entries_;
};

}  // namespace rulewarden::opsmetrics
