#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kube/core/json.h"
#include "kube/core/result.h"

namespace rulewarden::util {

// The decoded forms of recently seen intent texts. A text changes only with its intent's
// generation, while the intent is reconciled on every event of the objects it controls, so
// keeping the decode saves parsing the same text each time. Bounded by an estimate of the
// bytes the decoded trees hold, not by their number: a few large texts must not take the
// memory of thousands of small ones. Failed decodes are not kept. Safe for concurrent use.
class DecodedTexts {
 public:
  using Decoder = std::function<kube::Result<kube::Json>(const std::string&)>;

  // A decoded tree costs about nine times its text (measured on policy texts of 1.7 MB).
  static constexpr std::size_t kTreeBytesPerTextByte = 9;
  static constexpr std::size_t kDefaultBudget = 16u << 20;

  explicit DecodedTexts(Decoder decoder, std::size_t budget_bytes = kDefaultBudget)
      : decoder_(std::move(decoder)), budget_(budget_bytes) {}

  // The decoded text, from the kept ones or decoded now. Each caller gets its own copy.
  kube::Result<kube::Json> Decode(const std::string& text);

  // The estimated bytes held now; never above the budget.
  std::size_t HeldBytes() const;
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<const kube::Json> tree;
    std::size_t cost = 0;
    std::list<std::string_view>::iterator age;  // position in oldest-first order
  };
  // Lets the oldest-first list find entries by a view of their key, without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  static std::size_t costOf(const std::string& text) { return text.size() * (kTreeBytesPerTextByte + 1); }
  void keep(const std::string& text, std::shared_ptr<const kube::Json> tree);

  Decoder decoder_;
  const std::size_t budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> by_text_;
  std::list<std::string_view> oldest_first_;  // views of by_text_'s keys
  std::size_t held_ = 0;
};

}  // namespace rulewarden::util
