#include "kube/cache/cached_object.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "kube/cache/msgpack_decode.h"
#include "kube/cache/msgpack_encode.h"
#include "kube/core/thread_annotations.h"

namespace kube {

namespace {

constexpr std::size_t kScratchLimit = 1u << 20;

// Strong references to the most recently decoded objects, oldest first, within a budget.
class RecentlyDecoded {
 public:
  void Keep(ObjectPtr object, std::size_t cost) {
    std::vector<ObjectPtr> released;  // freed outside the lock
    MutexLock lock(mu_);
    kept_.push_back({std::move(object), cost});
    bytes_ += cost;
    while (bytes_ > budget_ && !kept_.empty()) {
      bytes_ -= kept_.front().cost;
      released.push_back(std::move(kept_.front().object));
      kept_.pop_front();
    }
  }
  void SetBudget(std::size_t bytes) {
    std::deque<Entry> released;
    MutexLock lock(mu_);
    budget_ = bytes;
    if (bytes_ > budget_) {
      released.swap(kept_);
      bytes_ = 0;
    }
  }

 private:
  struct Entry {
    ObjectPtr object;
    std::size_t cost;
  };
  Mutex mu_;
  std::deque<Entry> kept_ KUBE_GUARDED_BY(mu_);
  std::size_t bytes_ KUBE_GUARDED_BY(mu_) = 0;
  std::size_t budget_ KUBE_GUARDED_BY(mu_) = CachedObject::kDefaultRecentBudget;
};

RecentlyDecoded& recent() {
  static RecentlyDecoded instance;
  return instance;
}

}  // namespace

void CachedObject::SetRecentBudget(std::size_t bytes) { recent().SetBudget(bytes); }

// A DOM costs about ten times its encoded bytes; only the order of magnitude matters.
std::size_t CachedObject::domCost() const { return std::size_t{size_} * 10; }

CachedObject::CachedObject(const Json& object)
    : resource_version_(NestedStringOr(object, {"metadata", "resourceVersion"})) {
  // Encoded into a buffer the thread reuses, then copied once at its final size: a vector
  // grown byte by byte would leave a trail of freed smaller buffers between the cached
  // objects, memory the process keeps but cannot use for anything of that size.
  thread_local std::vector<std::uint8_t> scratch;
  scratch.clear();
  EncodeMsgpack(object, scratch);
  size_ = static_cast<std::uint32_t>(scratch.size());
  encoded_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
  std::copy(scratch.begin(), scratch.end(), encoded_.get());
  // A buffer grown by one huge object is not kept for the thread's lifetime.
  if (scratch.capacity() > kScratchLimit) std::vector<std::uint8_t>().swap(scratch);
  if (LabelSet labels = GetLabels(object); !labels.empty()) {
    labels_ = std::make_unique<const LabelSet>(std::move(labels));
  }
}

const LabelSet& CachedObject::Labels() const {
  static const LabelSet kNone;
  return labels_ ? *labels_ : kNone;
}

std::shared_ptr<const CachedObject> CachedObject::From(ObjectPtr object, bool keep) {
  auto cached = std::make_shared<CachedObject>(*object);
  cached->shared_.store(object);
  if (keep) recent().Keep(std::move(object), cached->domCost());
  return cached;
}

Json CachedObject::decode() const {
  // The bytes come from EncodeMsgpack above and always decode; should they not, the reader
  // gets a discarded value rather than an exception.
  auto decoded = DecodeMsgpack({encoded_.get(), size_});
  return decoded ? std::move(*decoded) : Json(Json::value_t::discarded);
}

ObjectPtr CachedObject::Object(bool keep) const {
  if (auto alive = shared_.load().lock()) return alive;
  auto object = std::make_shared<const Json>(decode());
  // Two readers racing here may each decode; the later one's DOM is the one shared on.
  shared_.store(object);
  if (keep) recent().Keep(object, domCost());
  return object;
}

Json CachedObject::Copy() const {
  if (auto alive = shared_.load().lock()) return *alive;
  return decode();
}

}  // namespace kube
