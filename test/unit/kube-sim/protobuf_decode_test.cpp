/*
 * Decodes hand-built protobuf bodies and compares them with the JSON objects they stand for. The
 * two helpers nest: field encodes one length-delimited field, and envelope wraps an encoded object
 * with its version and kind.
 */
#include "protobuf_decode.h"

#include <gtest/gtest.h>

namespace kube::sim {
namespace {

// The tag byte is the field number shifted by three plus wire type 2, so field 11 gives 88 + 2 =
// 90. It fits one byte only for numbers up to 15.
std::string field(int number, const std::string& bytes) {
  std::string out;
  out += static_cast<char>((number << 3) | 2);
  out += static_cast<char>(bytes.size());  // all payloads here are shorter than 128 bytes
  return out + bytes;
}

// The length of 4 is explicit because the prefix ends in a zero byte, where a plain C string would
// stop.
std::string envelope(const std::string& kind, const std::string& raw) {
  return std::string("k8s\0", 4) + field(1, field(1, "v1") + field(2, kind)) + field(2, raw);
}

TEST(ProtobufDecodeTest, DecodesTypedCreateBodies) {
  // A map travels as repeated entries with the key in field 1 and the value in field 2.
  std::string meta = field(1, "c1") + field(11, field(1, "app") + field(2, "web")) + field(14, "example.com/f");
  std::string raw =
      field(1, meta) + field(2, field(1, "a") + field(2, "b")) + field(3, field(1, "bin") + field(2, "\x01\x02"));
  // Bytes become base64 in JSON, so 01 02 is expected as AQI=.
  auto obj = DecodeProtobufObject(envelope("ConfigMap", raw));
  ASSERT_TRUE(obj.has_value()) << obj.error().status.dump();
  EXPECT_EQ(*obj, Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
      "metadata":{"name":"c1","labels":{"app":"web"},"finalizers":["example.com/f"]},
      "data":{"a":"b"},"binaryData":{"bin":"AQI="}})"));

  // A quantity is a message around its string, hence one more nesting level than for a plain map
  // value.
  std::string quota = field(1, field(1, "q")) + field(2, field(1, field(1, "memory") + field(2, field(1, "1024Mi"))));
  EXPECT_EQ((*DecodeProtobufObject(envelope("ResourceQuota", quota)))["spec"]["hard"]["memory"], "1024Mi");
}

TEST(ProtobufDecodeTest, RefusesOtherKindsAndBrokenBodies) {
  auto role = DecodeProtobufObject(envelope("Role", field(1, field(1, "r"))));
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().code, 415);
  EXPECT_EQ(DecodeProtobufObject("not protobuf").error().code, 400);
  // Byte 0a opens field 1 and 7f announces 127 bytes, but none follow.
  EXPECT_EQ(DecodeProtobufObject(std::string("k8s\0\x0a\x7f", 6)).error().code, 400);  // truncated
}

}  // namespace
}  // namespace kube::sim
