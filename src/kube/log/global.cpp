/*
 * Holds one Logger behind a mutex; Global hands out a copy, so a logger fetched before SetGlobal
 * keeps writing where it did.
 */
#include "kube/log/global.h"

#include <mutex>

#include "kube/core/thread_annotations.h"

namespace kube::log {

namespace {

struct GlobalLogger {
  Mutex mu;
  Logger logger KUBE_GUARDED_BY(mu);
};

// Built on first use, which C++ makes thread-safe.
GlobalLogger& global() {
  static GlobalLogger instance;
  return instance;
}

}  // namespace

void SetGlobal(Logger logger) {
  auto& g = global();
  MutexLock lock(g.mu);
  g.logger = std::move(logger);
}

Logger Global() {
  auto& g = global();
  MutexLock lock(g.mu);
  return g.logger;
}

}  // namespace kube::log
