#pragma once

#include <array>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kube/core/json.h"
#include "kube/core/thread_annotations.h"

namespace rulewarden::util {

// What the API server made of the desired objects last written. The server fills in
// defaults (a ConstraintTemplate gains spec.crd.spec.validation.legacySchema), so a live
// object can differ from the desired one and still be exactly what writing it again would
// give: such an object needs no write. Only digests are kept, of the parts a write
// replaces; bounded by count, the least recently used going first (which costs one
// needless write at most). Safe for concurrent use.
class WrittenObjects {
 public:
  static constexpr std::size_t kDefaultCapacity = 16384;

  explicit WrittenObjects(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // True when desired is what was last written for its object and live still holds what
  // the server made of it.
  bool Unchanged(const kube::Json& desired, const kube::Json& live);

  // Notes that writing desired gave written (the server's copy).
  void Remember(const kube::Json& desired, const kube::Json& written);

  std::size_t Size() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest desired;
    Digest written;
    std::list<std::string>::iterator age;
  };

  std::size_t capacity_;
  mutable kube::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ KUBE_GUARDED_BY(mu_);
  std::list<std::string> ages_ KUBE_GUARDED_BY(mu_);  // most recently used first
};

// The one table the agent's writes share.
WrittenObjects& SharedWrittenObjects();

}  // namespace rulewarden::util
