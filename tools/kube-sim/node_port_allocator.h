#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "banded_range.h"

namespace kube::sim {

// The service node port range (30000-32767 unless told otherwise) and the ports taken from
// it, as the API server's port allocator keeps them: dynamic picks come from above the
// lower band kept for ports clients choose. Not thread-safe: the store calls it under its lock.
class NodePortAllocator {
 public:
  NodePortAllocator(int first = 30000, int size = 2768);

  // "30000-32767", as the allocator names its range in errors.
  std::string Range() const;
  // Why port cannot be taken (the allocator's text), or nullopt when it is free and in range.
  std::optional<std::string> CheckFree(std::int64_t port) const;
  // A free port, or nullopt when the range is full. Not taken until Reserve.
  std::optional<int> PickFree();
  void Reserve(std::int64_t port);
  void Release(std::int64_t port);
  bool InUse(std::int64_t port) const;

 private:
  std::optional<std::uint32_t> slotOf(std::int64_t port) const;

  int first_;
  BandedRange slots_;  // slot i stands for first_ + i
};

}  // namespace kube::sim
