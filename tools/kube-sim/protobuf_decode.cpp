/*
 * Turns the binary form of a few Kubernetes objects into the JSON the rest of the simulator works
 * on. DecodeProtobufObject strips the four-byte prefix, reads the envelope for apiVersion, kind
 * and the raw object, and then picks the decoder for that kind. Each decoder is a callback run by
 * each(), which pulls fields from a Reader and recurses for nested messages. A false from any
 * depth travels up and ends in a 400, so a half-filled object is not returned. Payloads stay views
 * into the request body until they are copied into JSON.
 */
#include "protobuf_decode.h"

#include <cstdint>
#include <functional>
#include <optional>

#include "sim_util.h"

namespace kube::sim {

namespace {

// A protobuf field as read off the wire: varints and length-delimited payloads are all
// these messages use.
struct Field {
  int number = 0;
  int wire = 0;
  // Set for wire type 0 only, as bytes is for wire type 2; a field sent with another wire type
  // leaves them at zero and empty.
  std::uint64_t varint = 0;
  std::string_view bytes;
};

// A forward-only cursor over one message. It holds a view, so the buffer must outlive the reader
// and the fields it hands out.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool Done() const { return pos_ >= data_.size(); }

  // Gives nullopt when the data is cut short or the wire type is unknown. The position may then
  // lie inside a field, so reading must stop there.
  std::optional<Field> Next() {
    auto key = varint();
    if (!key) return std::nullopt;
    Field f;
    // The key packs the field number above three bits of wire type: 0x12 is 18, so 18 >> 3 gives
    // field 2 and 18 & 7 gives wire type 2, length-delimited.
    f.number = static_cast<int>(*key >> 3);
    f.wire = static_cast<int>(*key & 7);
    switch (f.wire) {
      case 0: {
        auto v = varint();
        if (!v) return std::nullopt;
        f.varint = *v;
        return f;
      }
      case 2: {
        auto len = varint();
        // The length is compared with what is left, not added to pos_, since a huge length could
        // wrap the sum around. pos_ does not pass the end, so the subtraction cannot wrap.
        if (!len || *len > data_.size() - pos_) return std::nullopt;
        f.bytes = data_.substr(pos_, *len);
        pos_ += *len;
        return f;
      }
      // Fixed 8-byte and 4-byte values are stepped over without being kept, which lets fields of
      // these types be ignored like other unknown ones.
      case 1:
        if (data_.size() - pos_ < 8) return std::nullopt;
        pos_ += 8;
        return f;
      case 5:
        if (data_.size() - pos_ < 4) return std::nullopt;
        pos_ += 4;
        return f;
      default:
        return std::nullopt;
    }
  }

 private:
  // Joins groups of seven bits, lowest first, until a byte without the high bit. 0xAC 0x02 gives
  // 44 + (2 << 7) = 300. Fails if the data ends first or if the tenth byte still asks for more.
  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64 && pos_ < data_.size(); shift += 7) {
      auto b = static_cast<unsigned char>(data_[pos_++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

using FieldFn = std::function<bool(const Field&)>;

// False means either malformed data or a callback that gave up. Callbacks return true for field
// numbers they don't know, so those are skipped. An empty message succeeds without a call.
bool each(std::string_view msg, const FieldFn& fn) {
  Reader r(msg);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f || !fn(*f)) return false;
  }
  return true;
}

// A map entry {1: key, 2: value}.
bool mapEntry(std::string_view entry, std::string& key, std::string_view& value) {
  // A key or value missing from the entry leaves the caller's variable as it was, which for the
  // callers here is empty.
  return each(entry, [&](const Field& f) {
    if (f.number == 1) key = std::string(f.bytes);
    if (f.number == 2) value = f.bytes;
    return true;
  });
}

// Adds one entry; a map arrives as one such field per entry, and a repeated key keeps the last
// value. base64 is for maps of raw bytes, which JSON carries as base64 text: the bytes "hi" become
// "aGk=".
bool stringMap(std::string_view entry, Json& into, bool base64) {
  std::string key;
  std::string_view value;
  if (!mapEntry(entry, key, value)) return false;
  into[key] = base64 ? Base64Encode(value) : std::string(value);
  return true;
}

bool objectMeta(std::string_view msg, Json& meta) {
  return each(msg, [&](const Field& f) {
    switch (f.number) {
      case 1:
        meta["name"] = std::string(f.bytes);
        break;
      case 2:
        meta["generateName"] = std::string(f.bytes);
        break;
      case 3:
        meta["namespace"] = std::string(f.bytes);
        break;
      case 6:
        meta["resourceVersion"] = std::string(f.bytes);
        break;
      case 11:
        return stringMap(f.bytes, meta["labels"], false);
      case 12:
        return stringMap(f.bytes, meta["annotations"], false);
      case 13: {
        Json ref = Json::object();
        bool ok = each(f.bytes, [&](const Field& g) {
          if (g.number == 1) ref["kind"] = std::string(g.bytes);
          if (g.number == 3) ref["name"] = std::string(g.bytes);
          if (g.number == 4) ref["uid"] = std::string(g.bytes);
          if (g.number == 5) ref["apiVersion"] = std::string(g.bytes);
          if (g.number == 6) ref["controller"] = g.varint != 0;
          if (g.number == 7) ref["blockOwnerDeletion"] = g.varint != 0;
          return true;
        });
        // Appended even when ok is false; the false then makes the whole decode fail, so the
        // partial reference goes no further.
        meta["ownerReferences"].push_back(std::move(ref));
        return ok;
      }
      case 14:
        meta["finalizers"].push_back(std::string(f.bytes));
        break;
      default:
        break;
    }
    return true;
  });
}

// The kind decides what a number means: field 4 is immutable in a ConfigMap but stringData in a
// Secret. Numbers without a branch for the kind are ignored.
bool objectBody(const std::string& kind, std::string_view raw, Json& obj) {
  return each(raw, [&](const Field& f) {
    if (f.number == 1) return objectMeta(f.bytes, obj["metadata"]);
    if (kind == "Namespace" && f.number == 2) {
      return each(f.bytes, [&](const Field& g) {
        if (g.number == 1) obj["spec"]["finalizers"].push_back(std::string(g.bytes));
        return true;
      });
    }
    if (kind == "ConfigMap") {
      if (f.number == 2) return stringMap(f.bytes, obj["data"], false);
      if (f.number == 3) return stringMap(f.bytes, obj["binaryData"], true);
      if (f.number == 4) obj["immutable"] = f.varint != 0;
    }
    if (kind == "Secret") {
      if (f.number == 2) return stringMap(f.bytes, obj["data"], true);
      if (f.number == 3) obj["type"] = std::string(f.bytes);
      if (f.number == 4) return stringMap(f.bytes, obj["stringData"], false);
      if (f.number == 5) obj["immutable"] = f.varint != 0;
    }
    if (kind == "ServiceAccount" && f.number == 4) obj["automountServiceAccountToken"] = f.varint != 0;
    if (kind == "ResourceQuota" && f.number == 2) {
      return each(f.bytes, [&](const Field& g) {
        if (g.number == 1) {
          std::string key;
          std::string_view quantity;
          if (!mapEntry(g.bytes, key, quantity)) return false;
          // The amount is itself a message with its text in field 1, so it needs one more level of
          // decoding than a plain string map.
          Json& hard = obj["spec"]["hard"];
          return each(quantity, [&](const Field& q) {
            if (q.number == 1) hard[key] = std::string(q.bytes);
            return true;
          });
        }
        if (g.number == 2) obj["spec"]["scopes"].push_back(std::string(g.bytes));
        return true;
      });
    }
    return true;
  });
}

// A SelfSubjectAccessReview's spec: the resource or non-resource attributes asked about.
bool accessReviewSpec(std::string_view msg, Json& spec) {
  // Indexed by field number, so the order matters: field 2 is verb and field 5 is resource. Slot 0
  // is a filler that the range check below keeps out.
  static const char* const kResourceFields[] = {"",        "namespace", "verb",        "group",
                                                "version", "resource",  "subresource", "name"};
  return each(msg, [&](const Field& f) {
    if (f.number == 1) {
      // Created before decoding so that an empty message still leaves an object, which
      // ReviewSelfSubjectAccess needs to see that this kind of attributes was given.
      Json& attrs = spec["resourceAttributes"] = Json::object();
      return each(f.bytes, [&](const Field& g) {
        if (g.number >= 1 && g.number <= 7) attrs[kResourceFields[g.number]] = std::string(g.bytes);
        return true;
      });
    }
    if (f.number == 2) {
      Json& attrs = spec["nonResourceAttributes"] = Json::object();
      return each(f.bytes, [&](const Field& g) {
        if (g.number == 1) attrs["path"] = std::string(g.bytes);
        if (g.number == 2) attrs["verb"] = std::string(g.bytes);
        return true;
      });
    }
    return true;
  });
}

}  // namespace

ApiResult<Json> DecodeProtobufObject(std::string_view body) {
  // The length is explicit because the prefix ends in a NUL byte, which a plain C string
  // conversion would drop.
  constexpr std::string_view kMagic("k8s\0", 4);
  auto unsupported = [] {
    return Refuse(UnsupportedMediaType(
        "the body of the request was in an unknown format - accepted media types include: application/json, "
        "application/yaml"));
  };
  if (body.substr(0, 4) != kMagic) return Refuse(BadRequest("the protobuf body lacks its envelope"));
  std::string apiVersion, kind;
  std::string_view raw;
  bool ok = each(body.substr(4), [&](const Field& f) {
    if (f.number == 1) {
      return each(f.bytes, [&](const Field& g) {
        if (g.number == 1) apiVersion = std::string(g.bytes);
        if (g.number == 2) kind = std::string(g.bytes);
        return true;
      });
    }
    if (f.number == 2) raw = f.bytes;
    return true;
  });
  if (!ok) return Refuse(BadRequest("the protobuf body could not be decoded"));
  if (apiVersion == "authorization.k8s.io/v1" && kind == "SelfSubjectAccessReview") {
    // kubectl auth can-i sends it so and does not fall back to JSON.
    Json review = {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", Json::object()}, {"spec", Json::object()}};
    bool decoded = each(raw, [&](const Field& f) {
      if (f.number == 1) return objectMeta(f.bytes, review["metadata"]);
      if (f.number == 2) return accessReviewSpec(f.bytes, review["spec"]);
      return true;
    });
    if (!decoded) return Refuse(BadRequest("the protobuf body could not be decoded"));
    return review;
  }
  // Checked only after the envelope decodes, so a damaged envelope gives 400 and an intact one
  // with another kind gives 415.
  if (apiVersion != "v1" || (kind != "Namespace" && kind != "ConfigMap" && kind != "Secret" &&
                             kind != "ServiceAccount" && kind != "ResourceQuota")) {
    return unsupported();
  }
  Json obj = {{"apiVersion", apiVersion}, {"kind", kind}, {"metadata", Json::object()}};
  if (!objectBody(kind, raw, obj)) return Refuse(BadRequest("the protobuf body could not be decoded"));
  return obj;
}

}  // namespace kube::sim
