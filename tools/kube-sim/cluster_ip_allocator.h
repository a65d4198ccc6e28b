#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "banded_range.h"

namespace kube::sim {

// The service IP range of an IPv4 cluster and the addresses taken from it, as the API
// server's bitmap allocator keeps them: the network and broadcast addresses are never
// handed out, and dynamic picks come from above the lower band kept for addresses
// clients choose themselves. Not thread-safe: the store calls it under its lock.
class ClusterIPAllocator {
 public:
  // cidr is an IPv4 prefix such as "10.96.0.0/12" (prefix length 8 to 30).
  explicit ClusterIPAllocator(std::string cidr = "10.96.0.0/12");

  const std::string& Range() const { return cidr_; }
  // Why ip cannot be taken (the allocator's text), or nullopt when it is free and in range.
  std::optional<std::string> CheckFree(const std::string& ip) const;
  // A free address, or nullopt when the range is full. Not taken until Reserve.
  std::optional<std::string> PickFree();
  void Reserve(const std::string& ip);
  void Release(const std::string& ip);
  bool InUse(const std::string& ip) const;

  static std::optional<std::uint32_t> ParseIPv4(const std::string& ip);
  static std::string FormatIPv4(std::uint32_t ip);

 private:
  std::string cidr_;
  std::uint32_t base_ = 0;  // the network address
  std::uint32_t size_ = 0;  // addresses in the range, network and broadcast included
  BandedRange slots_;       // slot i stands for base_ + 1 + i
  // The slot of ip, when it is one of the range's assignable addresses.
  std::optional<std::uint32_t> slotOf(const std::string& ip) const;
};

}  // namespace kube::sim
