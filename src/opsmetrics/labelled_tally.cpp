/*
 * Keeps an integer count beside each gauge and decides from it when a series is created, updated
 * or removed from the family.
 */
#include "opsmetrics/labelled_tally.h"

namespace rulewarden::opsmetrics {

LabelledTally::~LabelledTally() { Clear(); }

void LabelledTally::Clear() {
  for (auto& [labels, s] : series_) family_.Remove(s.gauge);
  series_.clear();
}

LabelledTally::Series& LabelledTally::series(const prometheus::Labels& labels) {
  auto [it, inserted] = series_.try_emplace(labels);
  // Only a new entry needs a gauge; a pinned one shows zero until the first Add.
  if (inserted) it->second.gauge = &family_.Add(labels);
  return it->second;
}

void LabelledTally::Pin(const prometheus::Labels& labels) { series(labels).pinned = true; }

void LabelledTally::Add(const prometheus::Labels& labels, std::int64_t delta) {
  if (delta == 0) return;
  Series& s = series(labels);
  s.count += delta;
  // A count of 2 with delta -2 ends here unless pinned. Erasing invalidates s, hence the return.
  if (s.count == 0 && !s.pinned) {
    family_.Remove(s.gauge);
    series_.erase(labels);
    return;
  }
  s.gauge->Set(static_cast<double>(s.count));
}

std::int64_t LabelledTally::Count(const prometheus::Labels& labels) const {
  auto it = series_.find(labels);
  return it == series_.end() ? 0 : it->second.count;
}

}  // namespace rulewarden::opsmetrics
