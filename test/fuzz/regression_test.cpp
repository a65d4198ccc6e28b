// Replays every committed corpus input and every past crash through its target, so that a
// fault a fuzzer once found stays fixed in builds without clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace rulewarden::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;  // the folder of its inputs, and the file <name>_fuzz.cpp
  int (*body)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"opapolicy_text", FuzzOpaPolicyText},   {"policydefinition_text", FuzzPolicyDefinitionText},
    {"quota_object", FuzzQuotaObject},       {"quantity", FuzzQuantity},
    {"label_selector", FuzzLabelSelector},   {"kubeconfig", FuzzKubeconfig},
    {"exec_credential", FuzzExecCredential}, {"watch_stream", FuzzWatchStream},
    {"api_objects", FuzzApiObjects},         {"msgpack", FuzzMsgpack},
    {"sim_request", FuzzSimRequest},         {"sim_yaml", FuzzSimYaml},
    {"sim_protobuf", FuzzSimProtobuf},       {"sim_patch", FuzzSimPatch},
};

std::vector<fs::path> inputsUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzRegression : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegression, ReplaysCorpusAndPastCrashes) {
  const Target& target = GetParam();
  const fs::path root(RULEWARDEN_FUZZ_DIR);
  ASSERT_TRUE(fs::exists(root / (std::string(target.name) + "_fuzz.cpp"))) << target.name;
  const auto corpus = inputsUnder(root / "corpus" / target.name);
  // An empty corpus means a misnamed folder, and a replay that checks nothing.
  ASSERT_FALSE(corpus.empty()) << "no corpus for " << target.name;
  auto inputs = corpus;
  for (auto& crash : inputsUnder(root / "regressions" / target.name)) inputs.push_back(std::move(crash));
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.string());
    const std::string bytes = readFile(path);
    const std::string name = path.string();
    replayedInput = name.c_str();
    EXPECT_EQ(target.body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rulewarden::fuzz
