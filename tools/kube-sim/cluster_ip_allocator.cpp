/*
 * Maps textual IPv4 addresses to slot numbers of a banded range and back, so that testing, taking
 * and freeing an address all go through slotOf. CheckFree and PickFree take nothing; an address is
 * held only from Reserve until Release.
 */
#include "cluster_ip_allocator.h"

#include <algorithm>

#include <fmt/format.h>

namespace kube::sim {

ClusterIPAllocator::ClusterIPAllocator(std::string cidr) : cidr_(std::move(cidr)) {
  auto slash = cidr_.find('/');
  auto ip = ParseIPv4(cidr_.substr(0, slash));
  int bits = slash == std::string::npos ? 32 : std::stoi(cidr_.substr(slash + 1));
  bits = std::clamp(bits, 8, 30);
  size_ = std::uint32_t{1} << (32 - bits);
  base_ = ip.value_or(0) & ~(size_ - 1);
  // A /12 has 1048574 assignable addresses, and a sixteenth of them, 65535, is capped to a band of
  // 256. A /24 has 254, and 254 / 16 = 15 is raised to 16.
  const std::uint32_t assignable = size_ - 2;
  // The lower band (at most 256 addresses) is left to addresses clients ask for.
  slots_ = BandedRange(assignable, std::min<std::uint32_t>(std::max<std::uint32_t>(16, assignable / 16), 256));
}

std::optional<std::uint32_t> ClusterIPAllocator::slotOf(const std::string& ip) const {
  auto v = ParseIPv4(ip);
  if (!v || *v <= base_ || *v >= base_ + size_ - 1) return std::nullopt;
  return *v - base_ - 1;
}

std::optional<std::uint32_t> ClusterIPAllocator::ParseIPv4(const std::string& ip) {
  std::uint32_t out = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= ip.size() || ip[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    std::uint32_t v = 0;
    while (pos < ip.size() && ip[pos] >= '0' && ip[pos] <= '9' && pos - start < 3) v = v * 10 + (ip[pos++] - '0');
    // A fourth digit stays unread, so it fails the next dot check or the final length check.
    if (pos == start || v > 255) return std::nullopt;
    out = (out << 8) | v;
  }
  if (pos != ip.size()) return std::nullopt;
  return out;
}

std::string ClusterIPAllocator::FormatIPv4(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::optional<std::string> ClusterIPAllocator::CheckFree(const std::string& ip) const {
  auto slot = slotOf(ip);
  if (!slot) {
    return fmt::format("the provided IP ({}) is not in the valid range. The range of valid IPs is {}", ip, cidr_);
  }
  if (slots_.Taken(*slot)) return std::string("provided IP is already allocated");
  return std::nullopt;
}

std::optional<std::string> ClusterIPAllocator::PickFree() {
  auto slot = slots_.PickFree();
  if (!slot) return std::nullopt;
  return FormatIPv4(base_ + 1 + *slot);
}

void ClusterIPAllocator::Reserve(const std::string& ip) {
  // Text that is no address of this range is ignored, here and in Release.
  if (auto slot = slotOf(ip)) slots_.Take(*slot);
}

void ClusterIPAllocator::Release(const std::string& ip) {
  if (auto slot = slotOf(ip)) slots_.Free(*slot);
}

bool ClusterIPAllocator::InUse(const std::string& ip) const {
  auto slot = slotOf(ip);
  return slot && slots_.Taken(*slot);
}

}  // namespace kube::sim
