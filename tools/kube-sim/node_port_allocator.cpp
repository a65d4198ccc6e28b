/*
 * Hands out and tracks service node ports by mapping each port to a slot of a BandedRange. A port
 * passes through slotOf before its slot is touched, so one outside the range is reported by
 * CheckFree and ignored by Reserve and Release.
 */
#include "node_port_allocator.h"

#include <algorithm>

#include <fmt/format.h>

namespace kube::sim {

namespace {

// The band the API server keeps for requested node ports: a thirty-second of the range,
// at least 16 and at most 128 ports, none in a range of 16 ports or fewer.
std::uint32_t bandOf(std::uint32_t size) {
  // The default 2768 ports give 2768 / 32 = 86; 64 ports give 2, raised to 16; 8192 give 256, cut
  // to 128.
  if (size <= 16) return 0;
  return std::clamp<std::uint32_t>(size / 32, 16, 128);
}

}  // namespace

NodePortAllocator::NodePortAllocator(int first, int size)
    : first_(first), slots_(static_cast<std::uint32_t>(size), bandOf(static_cast<std::uint32_t>(size))) {}

std::string NodePortAllocator::Range() const {
  return fmt::format("{}-{}", first_, first_ + static_cast<int>(slots_.Size()) - 1);
}

std::optional<std::uint32_t> NodePortAllocator::slotOf(std::int64_t port) const {
  // Compared at 64 bits before narrowing, so a huge port cannot wrap into a slot.
  if (port < first_ || port >= first_ + static_cast<std::int64_t>(slots_.Size())) return std::nullopt;
  return static_cast<std::uint32_t>(port - first_);
}

std::optional<std::string> NodePortAllocator::CheckFree(std::int64_t port) const {
  auto slot = slotOf(port);
  if (!slot) return "provided port is not in the valid range. The range of valid ports is " + Range();
  if (slots_.Taken(*slot)) return std::string("provided port is already allocated");
  return std::nullopt;
}

std::optional<int> NodePortAllocator::PickFree() {
  // Marks nothing itself, so Reserve has to follow.
  auto slot = slots_.PickFree();
  if (!slot) return std::nullopt;
  return first_ + static_cast<int>(*slot);
}

void NodePortAllocator::Reserve(std::int64_t port) {
  if (auto slot = slotOf(port)) slots_.Take(*slot);
}

void NodePortAllocator::Release(std::int64_t port) {
  if (auto slot = slotOf(port)) slots_.Free(*slot);
}

bool NodePortAllocator::InUse(std::int64_t port) const {
  auto slot = slotOf(port);
  return slot && slots_.Taken(*slot);
}

}  // namespace kube::sim
