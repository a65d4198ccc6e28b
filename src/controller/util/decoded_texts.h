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
#include "kube/core/thread_annotations.h"

namespace rulewarden::util {

// The decoded text of each intent, as last seen. A text changes only with its intent's
// generation, while the intent is reconciled on every event of the objects it controls, so
// keeping the decode saves parsing the same text each time. One entry per intent: a new
// text replaces the old one, so texts that churn do not pile up. Bounded also by an
// estimate of the bytes the decoded trees hold, the least recently used intent going
// first (entries of deleted intents leave that way): a few large texts must not take the
// memory of thousands of small ones. Failed decodes are not kept. Safe for concurrent use.
class DecodedTexts {
 public:
  using Decoder = std::function<kube::Result<kube::Json>(const std::string&)>;

  // A decoded tree costs about nine times its text (measured on policy texts of 1.7 MB).
  static constexpr std::size_t kTreeBytesPerTextByte = 9;
  static constexpr std::size_t kDefaultBudget = 16u << 20;

  explicit DecodedTexts(Decoder decoder, std::size_t budget_bytes = kDefaultBudget)
      : decoder_(std::move(decoder)), budget_(budget_bytes) {}

  // The decoded text of the intent named `owner`, from the kept one when
  // the text is the same, else decoded now. Each caller gets its own copy.
  kube::Result<kube::Json> Decode(std::string_view owner, const std::string& text);

  // The estimated bytes held now; never above the budget.
  std::size_t HeldBytes() const;
  std::size_t Size() const;

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const kube::Json> tree;
    std::size_t cost = 0;
    std::list<std::string_view>::iterator age;  // position in oldest-first order
  };
  // Lets the oldest-first list find entries by a view of their key, without copying it.
  struct OwnerHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view owner) const { return std::hash<std::string_view>{}(owner); }
  };
  static std::size_t costOf(const std::string& text) { return text.size() * (kTreeBytesPerTextByte + 1); }
  void keep(std::string_view owner, const std::string& text, std::shared_ptr<const kube::Json> tree);
  void dropLocked(std::unordered_map<std::string, Entry, OwnerHash, std::equal_to<>>::iterator it) KUBE_REQUIRES(mu_);

  Decoder decoder_;
  const std::size_t budget_;
  mutable kube::Mutex mu_;
  std::unordered_map<std::string, Entry, OwnerHash, std::equal_to<>> by_owner_ KUBE_GUARDED_BY(mu_);
  std::list<std::string_view> oldest_first_ KUBE_GUARDED_BY(mu_);  // views of by_owner_'s keys
  std::size_t held_ KUBE_GUARDED_BY(mu_) = 0;
};

}  // namespace rulewarden::util
