// Kubernetes protobuf request bodies as kube-sim decodes them.
#include "fuzz/fuzz_target.h"
#include "kube/core/json.h"
#include "protobuf_decode.h"

namespace rulewarden::fuzz {

int FuzzSimProtobuf(const std::uint8_t* data, std::size_t size) {
  auto object = kube::sim::DecodeProtobufObject(AsText(data, size));
  if (!object) {
    // Refused input is a normal outcome, but its code must be an HTTP error status: 599 passes,
    // 600 does not.
    FUZZ_CHECK(object.error().code >= 400 && object.error().code < 600);
    return 0;
  }
  // A successful decode must yield a JSON object; an array or scalar fails here.
  FUZZ_CHECK(object->is_object());
  (void)kube::DumpJson(*object);
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzSimProtobuf)
