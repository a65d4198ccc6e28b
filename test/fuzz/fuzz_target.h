#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace rulewarden::fuzz {

// The file being replayed, named when a check fails; libFuzzer names its own inputs.
inline const char* replayedInput = "";

}  // namespace rulewarden::fuzz

// What every input must satisfy. A breach aborts, so that libFuzzer keeps the input as a
// crash and the regression replay fails on it just as it would on a sanitizer report.
#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "fuzz check failed: %s at %s:%d %s\n", #cond, __FILE__, __LINE__, \
                   ::rulewarden::fuzz::replayedInput);                                       \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

// In the libFuzzer build each target file is its own binary, whose entry point calls the
// target's body; elsewhere the bodies are plain functions replayed by a test.
#ifdef RULEWARDEN_LIBFUZZER
#define RULEWARDEN_FUZZ_ENTRY(body) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return body(data, size); }
#else
#define RULEWARDEN_FUZZ_ENTRY(body)
#endif

namespace rulewarden::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte as a choice among n, and the rest of the input.
struct Choice {
  unsigned index = 0;
  std::string_view rest;
};
inline Choice Choose(const std::uint8_t* data, std::size_t size, unsigned n) {
  if (size == 0) return {};
  return {static_cast<unsigned>(data[0] % n), AsText(data + 1, size - 1)};
}

int FuzzOpaPolicyText(const std::uint8_t* data, std::size_t size);
int FuzzPolicyDefinitionText(const std::uint8_t* data, std::size_t size);
int FuzzQuotaObject(const std::uint8_t* data, std::size_t size);
int FuzzQuantity(const std::uint8_t* data, std::size_t size);
int FuzzLabelSelector(const std::uint8_t* data, std::size_t size);
int FuzzKubeconfig(const std::uint8_t* data, std::size_t size);
int FuzzExecCredential(const std::uint8_t* data, std::size_t size);
int FuzzWatchStream(const std::uint8_t* data, std::size_t size);
int FuzzApiObjects(const std::uint8_t* data, std::size_t size);
int FuzzMsgpack(const std::uint8_t* data, std::size_t size);
int FuzzSimRequest(const std::uint8_t* data, std::size_t size);
int FuzzSimYaml(const std::uint8_t* data, std::size_t size);
int FuzzSimProtobuf(const std::uint8_t* data, std::size_t size);
int FuzzSimPatch(const std::uint8_t* data, std::size_t size);

}  // namespace rulewarden::fuzz
