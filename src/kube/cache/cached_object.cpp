#include "kube/cache/cached_object.h"

#include "kube/cache/msgpack_decode.h"

namespace kube {

CachedObject::CachedObject(const Json& object)
    : encoded_(Json::to_msgpack(object)),
      resource_version_(NestedStringOr(object, {"metadata", "resourceVersion"})),
      labels_(GetLabels(object)) {
  encoded_.shrink_to_fit();
}

std::shared_ptr<const CachedObject> CachedObject::From(ObjectPtr object) {
  auto cached = std::make_shared<CachedObject>(*object);
  cached->shared_.store(object);
  return cached;
}

Json CachedObject::decode() const {
  // The bytes come from to_msgpack above and always decode; should they not, the reader
  // gets a discarded value rather than an exception.
  auto decoded = DecodeMsgpack(encoded_);
  return decoded ? std::move(*decoded) : Json(Json::value_t::discarded);
}

ObjectPtr CachedObject::Object() const {
  if (auto alive = shared_.load().lock()) return alive;
  auto object = std::make_shared<const Json>(decode());
  // Two readers racing here may each decode; the later one's DOM is the one shared on.
  shared_.store(object);
  return object;
}

Json CachedObject::Copy() const {
  if (auto alive = shared_.load().lock()) return *alive;
  return decode();
}

}  // namespace kube
