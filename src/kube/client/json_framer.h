#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kube/core/json_nesting.h"
#include "kube/core/result.h"

namespace kube {

// Cuts a byte stream of consecutive JSON objects (a watch body) into one text per object,
// whatever the chunk boundaries; white space between objects is skipped. Only the brace
// depth and string state are tracked, so each object is scanned once. An object that grows
// past the bound is an error, so that a stream which never closes one cannot take all
// memory.
class JsonFramer {
 public:
  // Far above any object the API server stores (etcd's limit is 1.5 MiB by default),
  // wrapped in an event.
  static constexpr std::size_t kDefaultMaxObjectBytes = 64u << 20;

  explicit JsonFramer(std::size_t max_object_bytes = kDefaultMaxObjectBytes) : max_object_bytes_(max_object_bytes) {}

  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete object's text, std::nullopt when more bytes are needed, an error
  // when the stream holds something other than an object.
  Result<std::optional<std::string>> Next();
  // Bytes of an object begun but not finished.
  bool HasPartial() const;

 private:
  std::size_t max_object_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the current object begins in buffer_
  std::size_t pos_ = 0;    // how far it has been scanned
  JsonNesting nesting_;    // of the current object, up to pos_
};

}  // namespace kube
