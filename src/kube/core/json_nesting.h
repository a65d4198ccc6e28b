#pragma once

namespace kube {

// Follows the nesting of maps and lists through JSON text one character at a time, without
// building anything; brackets inside strings (escaped quotes included) do not count. Made
// for text that is JSON: malformed text gives meaningless depths, never an error.
class JsonNesting {
 public:
  // Takes the next character and returns the depth after it.
  int Feed(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
    return depth_;
  }

  int Depth() const { return depth_; }

 private:
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace kube
