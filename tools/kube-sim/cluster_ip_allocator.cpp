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
  auto v = ParseIPv4(ip);
  if (!v || *v <= base_ || *v >= base_ + size_ - 1) {
    return fmt::format("the provided IP ({}) is not in the valid range. The range of valid IPs is {}", ip, cidr_);
  }
  if (used_.contains(*v)) return std::string("provided IP is already allocated");
  return std::nullopt;
}

std::optional<std::string> ClusterIPAllocator::PickFree() {
  const std::uint32_t max = size_ - 2;  // offsets 0..max-1 stand for base_+1..
  if (used_.size() >= max) return std::nullopt;
  // The lower band (at most 256 addresses) is left to addresses clients ask for.
  const std::uint32_t band = std::min<std::uint32_t>(std::max<std::uint32_t>(16, max / 16), 256);
  auto scan = [&](std::uint32_t from, std::uint32_t to) -> std::optional<std::string> {
    if (from >= to) return std::nullopt;
    std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(from, to - 1)(rng_);
    for (std::uint32_t i = 0; i < to - from; ++i) {
      std::uint32_t offset = from + (start - from + i) % (to - from);
      if (!used_.contains(base_ + 1 + offset)) return FormatIPv4(base_ + 1 + offset);
    }
    return std::nullopt;
  };
  if (auto ip = scan(band < max ? band : 0, max)) return ip;
  return scan(0, std::min(band, max));
}

void ClusterIPAllocator::Reserve(const std::string& ip) {
  if (auto v = ParseIPv4(ip)) used_.insert(*v);
}

void ClusterIPAllocator::Release(const std::string& ip) {
  if (auto v = ParseIPv4(ip)) used_.erase(*v);
}

bool ClusterIPAllocator::InUse(const std::string& ip) const {
  auto v = ParseIPv4(ip);
  return v && used_.contains(*v);
}

}  // namespace kube::sim
