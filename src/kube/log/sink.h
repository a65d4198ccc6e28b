#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string_view>

#include "kube/core/thread_annotations.h"

namespace kube::log {

// Where finished records go. Each Write receives one whole line, newline included, and
// writes it under the sink's lock, so lines from concurrent loggers never interleave.
class Sink {
 public:
  using WriteFunc = std::function<void(std::string_view line)>;

  explicit Sink(WriteFunc write) : write_(std::move(write)) {}

  // Standard error, written with write(2) so that each line leaves in one piece.
  static std::shared_ptr<Sink> Stderr();
  // The stream must outlive every logger that writes to it.
  static std::shared_ptr<Sink> Stream(std::ostream& out);
  // For tests and adapters: the function receives each line.
  static std::shared_ptr<Sink> Func(WriteFunc write);

  void Write(std::string_view line);

 private:
  Mutex mu_;
  WriteFunc write_ KUBE_GUARDED_BY(mu_);
};

}  // namespace kube::log
