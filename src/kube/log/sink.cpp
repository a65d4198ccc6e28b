#include "kube/log/sink.h"

#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace kube::log {

namespace {

void writeAllToStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::shared_ptr<Sink> Sink::Stderr() {
  // One process-wide sink, so that every logger on stderr shares the same lock.
  static const std::shared_ptr<Sink> sink = std::make_shared<Sink>(writeAllToStderr);
  return sink;
}

std::shared_ptr<Sink> Sink::Stream(std::ostream& out) {
  return std::make_shared<Sink>([&out](std::string_view line) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  });
}

std::shared_ptr<Sink> Sink::Func(WriteFunc write) { return std::make_shared<Sink>(std::move(write)); }

void Sink::Write(std::string_view line) {
  MutexLock lock(mu_);
  write_(line);
}

}  // namespace kube::log
