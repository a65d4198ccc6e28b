#pragma once

#include <concepts>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "kube/cache/informer_lease.h"
#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::startup {

// A cache that can start and stop the informer of a kind while it runs (its lease ends
// it), as the dynamic watch manager needs for kinds that appear with policies and go with
// them.
template <class Cache>
concept DynamicCache = requires(Cache& cache, const kube::GroupVersionKind& gvk) {
  { cache.AcquireInformer(gvk) } -> std::same_as<kube::Result<kube::InformerLease>>;
};

// The manager's cache as a dynamic one, or the error "expected dynamic cache, got: <type>"
// for a cache without run-time informers.
template <class Cache>
kube::Result<Cache*> AsDynamicCache(Cache& cache) {
  if constexpr (DynamicCache<Cache>) {
    return &cache;
  } else {
    return kube::Fail(fmt::format("expected dynamic cache, got: {}", boost::core::demangle(typeid(cache).name())));
  }
}

}  // namespace rulewarden::startup
