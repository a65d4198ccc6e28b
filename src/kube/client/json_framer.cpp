/*
 * Cuts buffered bytes into the texts of single JSON objects by following the nesting depth. A scan
 * that runs out of bytes leaves pos_ and the nesting state in place, and the next call goes on
 * from there after an Append.
 */
#include "kube/client/json_framer.h"

#include <string>

namespace kube {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Error tooLarge(std::size_t bound) {
  return Error("watch stream holds an object larger than " + std::to_string(bound) + " bytes");
}

}  // namespace

Result<std::optional<std::string>> JsonFramer::Next() {
  if (nesting_.Depth() == 0) {
    while (start_ < buffer_.size() && isSpace(buffer_[start_])) ++start_;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = pos_ = 0;
      return std::optional<std::string>();
    }
    // start_ stays on the offending byte, so calling again gives the same error.
    if (buffer_[start_] != '{') return Fail("watch stream holds something other than a JSON object");
    pos_ = start_;
  }
  for (; pos_ < buffer_.size(); ++pos_) {
    const int before = nesting_.Depth();
    if (nesting_.Feed(buffer_[pos_]) == 0 && before > 0) {
      if (pos_ + 1 - start_ > max_object_bytes_) return Fail(tooLarge(max_object_bytes_));
      std::string object = buffer_.substr(start_, pos_ + 1 - start_);
      start_ = pos_ + 1;
      // Drop consumed bytes now and then, not after every object.
      if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        // With 70000 bytes consumed, a buffer of 100000 is cut because 140000 exceeds it, while
        // one of 200000 is left alone.
        buffer_.erase(0, start_);
        start_ = 0;
      }
      pos_ = start_;
      return std::optional<std::string>(std::move(object));
    }
  }
  if (buffer_.size() - start_ > max_object_bytes_) return Fail(tooLarge(max_object_bytes_));
  return std::optional<std::string>();
}

bool JsonFramer::HasPartial() const {
  for (std::size_t i = start_; i < buffer_.size(); ++i) {
    if (!isSpace(buffer_[i])) return true;
  }
  return false;
}

}  // namespace kube
