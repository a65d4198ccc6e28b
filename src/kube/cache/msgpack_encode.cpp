/*
 * Writes a JSON DOM as MessagePack in one recursive walk, appending to the caller's buffer. Value
 * picks the form by JSON type, and the helpers below it choose the shortest header that holds the
 * number or length. Object keys go through the shared dictionary first and fall back to plain
 * strings. One Writer serves a whole top-level value, so its nested objects share a single
 * allowance of new dictionary keys.
 */
#include "kube/cache/msgpack_encode.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <limits>

#include "kube/cache/key_dictionary.h"

namespace kube {

namespace {

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out), keys_(KeyDictionary::Shared()) {}

  void Value(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
        byte(0xc0);
        break;
      case Json::value_t::boolean:
        byte(value.get<bool>() ? 0xc3 : 0xc2);
        break;
      case Json::value_t::number_unsigned:
        Unsigned(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_integer:
        Integer(value.get<std::int64_t>());
        break;
      case Json::value_t::number_float:
        Float(value.get<double>());
        break;
      case Json::value_t::string:
        String(value.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        // The count goes out before the elements, as the decoder must know how many values follow.
        // For an object it counts pairs, not keys and values apart.
        Header(value.size(), 0x90, 15, 0xdc, 0xdd);
        for (const Json& element : value) Value(element);
        break;
      case Json::value_t::object:
        Header(value.size(), 0x80, 15, 0xde, 0xdf);
        for (const auto& [key, element] : value.items()) {
          Key(key);
          Value(element);
        }
        break;
      default:
        byte(0xc0);
        break;  // binary, discarded
    }
  }

 private:
  void byte(std::uint8_t b) { out_.push_back(b); }
  // The type of the argument decides how many bytes are written, so the casts at the call sites
  // are part of the format: 300 as uint16_t gives 0x01 0x2c, as uint32_t two zero bytes more.
  template <class T>
  void big(T v) {
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) v = std::byteswap(v);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out_.insert(out_.end(), p, p + sizeof(T));
  }

  // Takes the shortest form: 100 is the single byte 0x64, 200 is 0xcc 0xc8 and 300 is 0xcd 0x01
  // 0x2c.
  void Unsigned(std::uint64_t v) {
    if (v < 128) {
      byte(static_cast<std::uint8_t>(v));
    } else if (v <= std::numeric_limits<std::uint8_t>::max()) {
      byte(0xcc), big(static_cast<std::uint8_t>(v));
    } else if (v <= std::numeric_limits<std::uint16_t>::max()) {
      byte(0xcd), big(static_cast<std::uint16_t>(v));
    } else if (v <= std::numeric_limits<std::uint32_t>::max()) {
      byte(0xce), big(static_cast<std::uint32_t>(v));
    } else {
      byte(0xcf), big(v);
    }
  }
  void Integer(std::int64_t v) {
    // Like the library, a non-negative integer takes the unsigned forms.
    if (v >= 0) return Unsigned(static_cast<std::uint64_t>(v));
    // From -32 to -1 the byte is its own tag: -1 is 0xff. Below that a tag is needed: -33 becomes
    // 0xd0 0xdf.
    if (v >= -32) {
      byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
    } else if (v >= std::numeric_limits<std::int8_t>::min()) {
      byte(0xd0), big(static_cast<std::uint8_t>(static_cast<std::int8_t>(v)));
    } else if (v >= std::numeric_limits<std::int16_t>::min()) {
      byte(0xd1), big(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    } else if (v >= std::numeric_limits<std::int32_t>::min()) {
      byte(0xd2), big(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
    } else {
      byte(0xd3), big(static_cast<std::uint64_t>(v));
    }
  }
  void Float(double v) {
    // Four bytes when a float holds the value exactly, as the library writes it.
    const bool fits = v >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
                      v <= static_cast<double>(std::numeric_limits<float>::max()) &&
                      static_cast<double>(static_cast<float>(v)) == v;
    if (fits) {
      byte(0xca), big(std::bit_cast<std::uint32_t>(static_cast<float>(v)));
    } else {
      byte(0xcb), big(std::bit_cast<std::uint64_t>(v));
    }
  }
  void String(const std::string& s) {
    if (s.size() <= 31) {
      // A length up to 31 fits in the tag's low five bits: "spec" starts with 0xa4.
      byte(static_cast<std::uint8_t>(0xa0 | s.size()));
    } else if (s.size() <= std::numeric_limits<std::uint8_t>::max()) {
      byte(0xd9), big(static_cast<std::uint8_t>(s.size()));
    } else if (s.size() <= std::numeric_limits<std::uint16_t>::max()) {
      byte(0xda), big(static_cast<std::uint16_t>(s.size()));
    } else {
      byte(0xdb), big(static_cast<std::uint32_t>(s.size()));
    }
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Field names of a kind's schema are the keys worth an id: identifiers, and the same in
  // every object. Keys of free-form maps (labels, annotations, data) mostly hold dots,
  // slashes or dashes; those that do not may each object add only a few of, so that one
  // map of thousands of keys cannot fill the dictionary.
  static bool identifier(const std::string& key) {
    // "apiVersion" passes; "my_key" and "app.kubernetes.io/name" do not. The casts matter, as
    // isalpha and isalnum are undefined for negative char values.
    if (key.empty() || !std::isalpha(static_cast<unsigned char>(key[0]))) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  }
  void Key(const std::string& key) {
    // Looking up first means that a key already known costs nothing from the allowance. Only a
    // successful Intern is counted, and a refused key is written as text.
    auto id = keys_.Find(key);
    if (!id && added_ < kNewKeysPerObject && identifier(key)) {
      id = keys_.Intern(key);
      added_ += id.has_value();
    }
    if (!id) return String(key);
    if (*id < 128) {
      byte(static_cast<std::uint8_t>(*id));
    } else {
      // id is a uint16_t, so this is two bytes even where one would do: 200 is 0xcd 0x00 0xc8, the
      // one form the decoder's Key takes for ids from 128 up.
      byte(0xcd), big(*id);
    }
  }
  void Header(std::size_t n, std::uint8_t fix, std::size_t fix_max, std::uint8_t tag16, std::uint8_t tag32) {
    if (n <= fix_max) {
      // fix has its low four bits clear, so the count can be merged in: an object of 3 pairs
      // starts with 0x83.
      byte(static_cast<std::uint8_t>(fix | n));
    } else if (n <= std::numeric_limits<std::uint16_t>::max()) {
      byte(tag16), big(static_cast<std::uint16_t>(n));
    } else {
      byte(tag32), big(static_cast<std::uint32_t>(n));
    }
  }

  // With 40 new identifier keys in a value, the first 32 can get ids and the other 8 stay text
  // until a later encode adds them. Equal values may therefore encode to different bytes, so
  // compare them decoded.
  static constexpr int kNewKeysPerObject = 32;

  std::vector<std::uint8_t>& out_;
  KeyDictionary& keys_;
  int added_ = 0;
};

}  // namespace

// The Writer lasts for this one call, so the allowance of new keys starts afresh with each value.
void EncodeMsgpack(const Json& value, std::vector<std::uint8_t>& out) { Writer(out).Value(value); }

}  // namespace kube
