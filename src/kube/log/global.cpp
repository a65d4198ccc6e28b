/*
 * Keeps one process-wide Logger behind a mutex; Global returns a copy, so a later SetGlobal does
 * not redirect loggers already handed out.
 */
#include "kube/log/global.h"

#include <mutex>

namespace kube::log {

namespace {

struct GlobalLogger {
  std::mutex mu;
  Logger logger;
};

GlobalLogger& global() {
  static GlobalLogger instance;
  return instance;
}

}  // namespace

void SetGlobal(Logger logger) {
  auto& g = global();
  std::lock_guard lock(g.mu);
  g.logger = std::move(logger);
}

Logger Global() {
  auto& g = global();
  std::lock_guard lock(g.mu);
  return g.logger;
}

}  // namespace kube::log
