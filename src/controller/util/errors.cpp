#include "controller/util/errors.h"

namespace rulewarden::util {

void ErrorList::Merge(const ErrorList& other) {
  std::vector<kube::Error> added = other.errors_;  // a copy, so that Merge(*this) is safe
  errors_.insert(errors_.end(), added.begin(), added.end());
}

std::string ErrorList::Error() const {
  std::string text;
  for (std::size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += ", ";
    text += errors_[i].Message();
  }
  return text;
}

}  // namespace rulewarden::util
