/*
 * Small helpers for encoding, random identifiers and timestamps. Both base64 variants share one
 * encoder and one decoder, which differ by the alphabet passed in and, when encoding, by whether
 * padding is written. The random helpers draw from one generator per thread, so they need no lock
 * and keep no state in common between threads.
 */
#include "sim_util.h"

#include <array>
#include <mutex>
#include <random>

#include <ctime>
#include <fmt/format.h>

namespace kube::sim {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kStd in its last two characters, which stand for 62 and 63.
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes may be left, giving two or three characters. "Ma" is 0x4d6100 once shifted
  // into place, which yields the indexes 19, 22 and 4: "TWE", then "=" if padded.
  size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Trailing "=" signs are stripped first, however many there are, so both variants decode with or
// without padding. Any other character outside the alphabet, whitespace included, gives nullopt.
// Empty text decodes to an empty string.
std::optional<std::string> decode(std::string_view text, std::string_view alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // acc is never cleared. Old bits are shifted out at the top, which is well defined for
    // unsigned, and the mask below picks just the current byte.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Six bits left over mean a last group of a single character, too little for a byte: 5
  // characters are 30 bits, or 3 bytes and 6 bits. Remainders of 2 or 4 bits are normal and are
  // dropped.
  if (bits >= 6) return std::nullopt;
  return out;
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return decode(text, kStd); }
std::string Base64UrlEncode(std::string_view data) { return encode(data, kUrl, false); }
std::optional<std::string> Base64UrlDecode(std::string_view text) { return decode(text, kUrl); }

std::string NewUID() {
  // Drawn as unsigned because the standard does not allow character types in
  // uniform_int_distribution.
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::array<unsigned, 16> b;
  for (auto& x : b) x = byte(rng());
  // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 the variant,
  // binary 10. Random bytes 0xff and 0xff become 0x4f and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string RandomSuffix(size_t n) {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  // The bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += kAlphabet[pick(rng())];
  return out;
}

std::string RandomHex(size_t n) {
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", byte(rng()));
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm, where gmtime would share a static one between threads.
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NowTime() { return FormatTime(std::chrono::system_clock::now()); }

}  // namespace kube::sim
