/*
 * Finds a free slot by probing from a random start with wrap-around, without changing `used_`.
 */
#include "banded_range.h"

#include <algorithm>

namespace kube::sim {

BandedRange::BandedRange(std::uint32_t size, std::uint32_t band) : size_(size), band_(std::min(band, size)) {}

std::optional<std::uint32_t> BandedRange::PickFree() {
  if (used_.size() >= size_) return std::nullopt;
  auto scan = [&](std::uint32_t from, std::uint32_t to) -> std::optional<std::uint32_t> {
    if (from >= to) return std::nullopt;
    const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(from, to - 1)(rng_);
    for (std::uint32_t i = 0; i < to - from; ++i) {
      // The offset wraps inside the segment: with from 4, to 10 and start 8 it probes 8, 9, 4, 5,
      // 6, 7, so a free slot is never missed.
      const std::uint32_t slot = from + (start - from + i) % (to - from);
      if (!used_.contains(slot)) return slot;
    }
    return std::nullopt;
  };
  if (auto slot = scan(band_ < size_ ? band_ : 0, size_)) return slot;
  return scan(0, band_);
}

void BandedRange::Take(std::uint32_t slot) {
  if (slot < size_) used_.insert(slot);
}

}  // namespace kube::sim
