#pragma once

#include <string>
#include <vector>

#include "kube/core/error.h"

namespace rulewarden::util {

// Many errors collected into one, in the order they happened. Its text is the texts of the
// errors joined by ", ". Usable wherever one error is expected through the conversion to
// kube::Error; convert only a list that holds something.
class ErrorList {
 public:
  // Stores the error as given; callers append only real failures.
  void Append(kube::Error error) { errors_.push_back(std::move(error)); }
  void Merge(const ErrorList& other);

  std::string Error() const;

  bool Empty() const { return errors_.empty(); }
  std::size_t Size() const { return errors_.size(); }
  const std::vector<kube::Error>& Errors() const { return errors_; }

  kube::Error ToError() const { return kube::Error(Error()); }
  operator kube::Error() const { return ToError(); }  // NOLINT(google-explicit-constructor)

 private:
  std::vector<kube::Error> errors_;
};

}  // namespace rulewarden::util
