#pragma once

#include <vector>

#include "apis/intents/v1alpha1/condition_types.h"
#include "kube/core/time.h"

namespace rulewarden::util {

using intents::v1alpha1::Condition;

struct UpdatedConditions {
  std::vector<Condition> Conditions{};
  bool Changed = false;
};

// Merges desired into a copy of current, keyed by condition type. The desired condition's
// own LastUpdateTime is ignored: a matching condition keeps its time unless its status
// changes, and a new or changed one is stamped with now. Changed reports whether status,
// reason or message differ (severity alone does not count, though it is carried over).
UpdatedConditions DesiredUpdatedConditions(const std::vector<Condition>& current, const Condition& desired,
                                           kube::Time now = kube::Time::Now());

}  // namespace rulewarden::util
