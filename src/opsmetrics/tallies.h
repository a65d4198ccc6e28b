#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "kube/core/json.h"
#include "kube/core/thread_annotations.h"
#include "opsmetrics/contribution.h"
#include "opsmetrics/labelled_tally.h"

namespace kube {
class Informer;
}

namespace rulewarden::opsmetrics {

// The state behind the cache-fed operator series: what each tracked informer's objects add
// to the series in all, and the series themselves. Every change moves the series by the
// difference between an object's old and new contribution, read from the two states the
// informer hands over, so an event costs what its object holds whatever the size of the
// cache, and nothing is kept per object (at 50,000 OpaViolations, a copy of each one's
// share would cost some 15 MiB). Thread-safe: the informers' threads call it concurrently.
class Tallies {
 public:
  Tallies();

  // Starts counting the objects of an informer's kind; its objects follow through Add.
  void Track(const kube::Informer& informer);
  // Takes back everything the informer's objects added, and stops counting them.
  void Forget(const kube::Informer& informer);
  // The informer's events: an object added (or listed), changed, or gone as last seen.
  void Add(const kube::Informer& informer, const kube::Json& object);
  void Update(const kube::Informer& informer, const kube::Json& old_object, const kube::Json& new_object);
  void Remove(const kube::Informer& informer, const kube::Json& object);
  // Removes every series and ignores every later call: the owner is going away while an
  // informer may still hold a handler that reaches here.
  void Close();

 private:
  // What one kind's objects add to the series, summed.
  struct Totals {
    std::map<std::string, std::int64_t> intent_states;
    std::int64_t managed = 0;
    std::map<std::pair<std::string, std::string>, std::int64_t> entries;  // (definition, action)
  };
  struct Kind {
    std::string name;
    KindRole role = KindRole::Other;
    Totals totals;
  };

  void apply(Kind& kind, const Contribution& contribution, std::int64_t sign) KUBE_REQUIRES(mu_);

  kube::Mutex mu_;
  bool closed_ KUBE_GUARDED_BY(mu_) = false;
  std::map<const kube::Informer*, Kind> kinds_ KUBE_GUARDED_BY(mu_);
  LabelledTally intents_ KUBE_GUARDED_BY(mu_);
  LabelledTally managed_ KUBE_GUARDED_BY(mu_);
  LabelledTally entries_ KUBE_GUARDED_BY(mu_);
};

}  // namespace rulewarden::opsmetrics
