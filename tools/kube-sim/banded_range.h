#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <set>

namespace kube::sim {

// The slots 0..size-1 of an allocation range and which are taken, picked from as the API
// server's allocators with a static band pick: a random free slot above the lower band
// first, the band only once everything above it is taken, so that values clients choose
// themselves (which live in the band by convention) stay likely to be free. Not
// thread-safe: the store calls it under its lock.
class BandedRange {
 public:
  BandedRange() = default;
  BandedRange(std::uint32_t size, std::uint32_t band);

  std::uint32_t Size() const { return size_; }
  // A free slot, or nullopt when every slot is taken. Not taken until Take.
  std::optional<std::uint32_t> PickFree();
  bool Taken(std::uint32_t slot) const { return used_.contains(slot); }
  void Take(std::uint32_t slot);
  void Free(std::uint32_t slot) { used_.erase(slot); }

 private:
  std::uint32_t size_ = 0;
  std::uint32_t band_ = 0;
  std::set<std::uint32_t> used_;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace kube::sim
