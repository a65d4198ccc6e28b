#include "kube/client/file_token_source.h"

#include "kube/client/file_read.h"

namespace kube {

namespace {

std::string trimmed(const std::string& text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  // Text that is empty or all white space gives an empty string, which Token treats as no token.
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

FileTokenSource::FileTokenSource(std::string path, std::string initial_token, Clock::duration refresh_period)
    : path_(std::move(path)), refresh_period_(refresh_period), token_(trimmed(initial_token)) {
  // A given initial token counts as just read; without one the first use reads the file.
  if (!token_.empty()) {
    read_at_ = Clock::now();
    stale_ = false;
  }
}

Result<std::string> FileTokenSource::Token() {
  MutexLock lock(mu_);
  if (!stale_ && Clock::now() - read_at_ < refresh_period_) return token_;
  auto content = ReadWholeFile(path_);
  std::string fresh = content ? trimmed(*content) : std::string();
  if (fresh.empty()) {
    if (!token_.empty()) return token_;
    if (!content) return Fail(Wrap(content.error(), "reading token file"));
    return Fail("read empty token from file \"" + path_ + "\"");
  }
  token_ = std::move(fresh);
  read_at_ = Clock::now();
  stale_ = false;
  return token_;
}

void FileTokenSource::Invalidate() {
  MutexLock lock(mu_);
  stale_ = true;
}

}  // namespace kube
