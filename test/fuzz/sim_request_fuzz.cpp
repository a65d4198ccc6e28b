// A request body as kube-sim decodes it by its Content-Type, picked by the first byte.
#include <httplib.h>

#include "fuzz/fuzz_target.h"
#include "http_exchange.h"

namespace rulewarden::fuzz {

namespace {

constexpr const char* kContentTypes[] = {
    "application/json", "", "application/yaml", "application/vnd.kubernetes.protobuf", "*/*", "text/plain",
};

}  // namespace

int FuzzSimRequest(const std::uint8_t* data, std::size_t size) {
  const Choice choice = Choose(data, size, std::size(kContentTypes));
  httplib::Request req;
  if (*kContentTypes[choice.index] != '\0') req.set_header("Content-Type", kContentTypes[choice.index]);
  req.body = std::string(choice.rest);
  auto body = kube::sim::DecodeBody(req);
  if (!body) {
    FUZZ_CHECK(body.error().code >= 400 && body.error().code < 600);
    return 0;
  }
  (void)kube::DumpJson(*body);
  return 0;
}

}  // namespace rulewarden::fuzz

RULEWARDEN_FUZZ_ENTRY(rulewarden::fuzz::FuzzSimRequest)
