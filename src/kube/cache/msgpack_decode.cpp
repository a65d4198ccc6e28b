/*
 * Turns MessagePack bytes back into a JSON DOM in one forward pass. DecodeMsgpack sets a cursor
 * over the caller's bytes; Value takes a tag byte, picks a reader from it and is called again by
 * Array and Map for what they contain. Map keys take their own path, since a small integer there
 * is an id to look up in the shared key dictionary. Malformed input makes a step return false, and
 * that unwinds the whole decode to an empty result.
 */
#include "kube/cache/msgpack_decode.h"

#include <bit>
#include <cstring>
#include <string>

#include "kube/cache/key_dictionary.h"

namespace kube {

namespace {

// Points into the caller's bytes, which must outlive it. A false return leaves the cursor and the
// output part way, so reading cannot resume after one.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool AtEnd() const { return p_ == end_; }

  // Reads one value into `out`; false on malformed input.
  bool Value(Json& out, int depth = 0) {
    // The outermost value has depth 0 and each nesting adds one, which bounds the recursion. A
    // container cut short between elements also ends here.
    if (depth > kMaxDepth || p_ == end_) return false;
    const std::uint8_t tag = *p_++;
    if (tag <= 0x7f) return set(out, static_cast<std::uint64_t>(tag));
    // The tag is itself the value: 0xff gives -1 and 0xe0 gives -32. The step through int8_t
    // brings in the sign.
    if (tag >= 0xe0) return set(out, static_cast<std::int64_t>(static_cast<std::int8_t>(tag)));
    if ((tag & 0xf0) == 0x80) return Map(out, tag & 0x0f, depth);
    if ((tag & 0xf0) == 0x90) return Array(out, tag & 0x0f, depth);
    if ((tag & 0xe0) == 0xa0) return String(out, tag & 0x1f);
    switch (tag) {
      case 0xc0:
        out = nullptr;
        return true;
      case 0xc2:
        out = false;
        return true;
      case 0xc3:
        out = true;
        return true;
      case 0xca: {
        std::uint32_t bits = 0;
        if (!big(bits)) return false;
        // Widening a float to double is exact, so a number the encoder shortened comes back
        // unchanged.
        out = static_cast<double>(std::bit_cast<float>(bits));
        return true;
      }
      case 0xcb: {
        std::uint64_t bits = 0;
        if (!big(bits)) return false;
        out = std::bit_cast<double>(bits);
        return true;
      }
      case 0xcc:
        return unsignedOf<std::uint8_t>(out);
      case 0xcd:
        return unsignedOf<std::uint16_t>(out);
      case 0xce:
        return unsignedOf<std::uint32_t>(out);
      case 0xcf:
        return unsignedOf<std::uint64_t>(out);
      case 0xd0:
        return signedOf<std::uint8_t, std::int8_t>(out);
      case 0xd1:
        return signedOf<std::uint16_t, std::int16_t>(out);
      case 0xd2:
        return signedOf<std::uint32_t, std::int32_t>(out);
      case 0xd3:
        return signedOf<std::uint64_t, std::int64_t>(out);
      case 0xd9:
        return sized<std::uint8_t>([&](std::size_t n) { return String(out, n); });
      case 0xda:
        return sized<std::uint16_t>([&](std::size_t n) { return String(out, n); });
      case 0xdb:
        return sized<std::uint32_t>([&](std::size_t n) { return String(out, n); });
      case 0xdc:
        return sized<std::uint16_t>([&](std::size_t n) { return Array(out, n, depth); });
      case 0xdd:
        return sized<std::uint32_t>([&](std::size_t n) { return Array(out, n, depth); });
      case 0xde:
        return sized<std::uint16_t>([&](std::size_t n) { return Map(out, n, depth); });
      case 0xdf:
        return sized<std::uint32_t>([&](std::size_t n) { return Map(out, n, depth); });
      default:
        return false;  // binary and extension types never come from JSON
    }
  }

 private:
  static constexpr int kMaxDepth = 10000;

  template <class T>
  bool big(T& value) {
    if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) return false;
    T raw;
    std::memcpy(&raw, p_, sizeof(T));
    p_ += sizeof(T);
    // Numbers are big-endian in the input: 0x01 0x2c reads as 300. The memcpy above is needed
    // because p_ may have any alignment.
    value = std::endian::native == std::endian::little ? std::byteswap(raw) : raw;
    return true;
  }
  template <class T>
  bool unsignedOf(Json& out) {
    T v = 0;
    return big(v) && set(out, static_cast<std::uint64_t>(v));
  }
  template <class U, class S>
  bool signedOf(Json& out) {
    U v = 0;
    // The cast to S must come before the widening: 0xdf is 223 as uint8_t but -33 as int8_t, and
    // int64_t then keeps the sign.
    return big(v) && set(out, static_cast<std::int64_t>(static_cast<S>(v)));
  }
  // Reads a length, count or key id as wide as T and passes it to fn, which does its own check of
  // the number. fn does not run when the input ends inside it.
  template <class T, class Fn>
  bool sized(Fn fn) {
    T n = 0;
    return big(n) && fn(static_cast<std::size_t>(n));
  }
  // The overload decides the DOM's number type, so callers cast to exactly uint64_t or int64_t.
  static bool set(Json& out, std::uint64_t v) {
    out = static_cast<Json::number_unsigned_t>(v);
    return true;
  }
  static bool set(Json& out, std::int64_t v) {
    out = static_cast<Json::number_integer_t>(v);
    return true;
  }

  bool String(Json& out, std::size_t n) {
    std::string s;
    if (!Text(s, n)) return false;
    out = std::move(s);
    return true;
  }
  bool Text(std::string& s, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    s.assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  // A key: any string form, or the id of a key in the shared dictionary.
  bool Key(std::string& key) {
    if (p_ == end_) return false;
    const std::uint8_t tag = *p_++;
    if ((tag & 0xe0) == 0xa0) return Text(key, tag & 0x1f);
    // The same byte that Value reads as a number is an id here. Larger ids come only as 0xcd and
    // two bytes; 0xcc is refused, so the encoder must not use it for keys.
    if (tag <= 0x7f) return Known(key, tag);
    switch (tag) {
      case 0xcd:
        return sized<std::uint16_t>([&](std::size_t id) { return Known(key, id); });
      case 0xd9:
        return sized<std::uint8_t>([&](std::size_t n) { return Text(key, n); });
      case 0xda:
        return sized<std::uint16_t>([&](std::size_t n) { return Text(key, n); });
      case 0xdb:
        return sized<std::uint32_t>([&](std::size_t n) { return Text(key, n); });
      default:
        return false;
    }
  }
  // Ids mean something only to the dictionary that handed them out, so bytes holding them must be
  // decoded in the process that encoded them. An unknown id fails the decode.
  static bool Known(std::string& key, std::size_t id) {
    const std::string* known = KeyDictionary::Shared().At(static_cast<std::uint32_t>(id));
    if (known == nullptr) return false;
    key = *known;
    return true;
  }
  bool Array(Json& out, std::size_t n, int depth) {
    // Every element takes at least one byte: a larger count is malformed, not a reason to
    // reserve memory.
    if (n > static_cast<std::size_t>(end_ - p_)) return false;
    out = Json::array();
    auto& array = out.get_ref<Json::array_t&>();
    // The elements start as null and are decoded in place, without a temporary for each.
    array.resize(n);
    for (auto& element : array) {
      if (!Value(element, depth + 1)) return false;
    }
    return true;
  }
  bool Map(Json& out, std::size_t n, int depth) {
    // A pair takes at least two bytes, so this bound is loose: with 10 bytes left a count of 8
    // passes, and the loop fails once the input runs out.
    if (n > static_cast<std::size_t>(end_ - p_)) return false;
    out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    std::string key;
    for (std::size_t i = 0; i < n; ++i) {
      if (!Key(key)) return false;
      // Keys come sorted from a DOM, so each lands at the end.
      auto it = object.emplace_hint(object.end(), std::move(key), nullptr);
      // A repeated key leads to the entry already there, whose value is overwritten: the last one
      // wins.
      if (!Value(it->second, depth + 1)) return false;
      key = std::string();
    }
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

std::optional<Json> DecodeMsgpack(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Json out;
  // Bytes left after the first value make the whole input invalid, and so does an empty span.
  if (!reader.Value(out) || !reader.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace kube
