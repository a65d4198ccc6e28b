#pragma once

#include <cstdint>
#include <map>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/labels.h>

namespace rulewarden::opsmetrics {

// Counts per label set behind one gauge family: a series exists while its count is not
// zero, so that a label set that no longer occurs (a policy definition whose violations
// are all gone) leaves the exposition; pinned label sets stay, at zero, for good. Not
// thread-safe; the caller serialises.
class LabelledTally {
 public:
  explicit LabelledTally(prometheus::Family<prometheus::Gauge>& family) : family_(family) {}
  LabelledTally(const LabelledTally&) = delete;
  LabelledTally& operator=(const LabelledTally&) = delete;
  // Removes the series it created, pinned ones included.
  ~LabelledTally();

  // Removes every series, pinned ones included; the tally is empty afterwards.
  void Clear();
  void Pin(const prometheus::Labels& labels);
  void Add(const prometheus::Labels& labels, std::int64_t delta);
  std::int64_t Count(const prometheus::Labels& labels) const;

 private:
  struct Series {
    std::int64_t count = 0;
    bool pinned = false;
    prometheus::Gauge* gauge = nullptr;
  };
  Series& series(const prometheus::Labels& labels);

  prometheus::Family<prometheus::Gauge>& family_;
  std::map<prometheus::Labels, Series> series_;
};

}  // namespace rulewarden::opsmetrics
