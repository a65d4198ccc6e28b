// Policy storm: PolicyDefinition intents of distinct template kinds (the policy library's
// templates with renamed kinds) and as many OpaPolicy intents (a constraint of each kind),
// all created at once, until every template is written and every OpaPolicy reads
// "Complete" (the agent writes no PolicyDefinition status).
//   SCALE_POLICIES (500), SCALE_FIXTURES (the library folder: <name>/template.json and
//   <name>/constraint.json)
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "scale/scenarios.h"

namespace bench::scale {

namespace {

constexpr char kDefinitions[] = "policydefinitions.intents.orrin.corvex.io";
constexpr char kOpaPolicies[] = "opapolicies.intents.orrin.corvex.io";
constexpr char kTemplates[] = "constrainttemplates.templates.gatekeeper.sh";
constexpr char kDefaultFixtures[] = RULEWARDEN_FIXTURES_DIR "/gatekeeper/json/library";

// A file that cannot be opened leaves the text empty and is left to ParseJson like any other
// content, so callers see one kind of failure, nullopt.
std::optional<kube::Json> readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = kube::ParseJson(text.str());
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct LibraryPolicy {
  kube::Json tmpl;
  kube::Json constraint;
};

std::vector<LibraryPolicy> readLibrary(const std::string& folder) {
  std::vector<LibraryPolicy> library;
  std::error_code ec;
  // With the error code a missing folder yields an empty range instead of an exception, and
  // policyStorm then reports the empty library.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    auto tmpl = readJson(entry.path() / "template.json");
    auto constraint = readJson(entry.path() / "constraint.json");
    // An entry counts only if both of its files parse; anything else in the folder is skipped
    // silently.
    if (tmpl && constraint) library.push_back({std::move(*tmpl), std::move(*constraint)});
  }
  // Directory order is unspecified. Sorting by template name lets policyStorm's index pick the
  // same source for the same i in every run over the same library.
  std::sort(library.begin(), library.end(),
            [](const auto& a, const auto& b) { return kube::GetName(a.tmpl) < kube::GetName(b.tmpl); });
  return library;
}

// How many intents of the list read "Complete".
long completeCount(kube::Client& client, const std::string& list_kind) {
  kube::Json list = kube::Json::object();
  kube::SetGVK(list, {"intents.orrin.corvex.io", "v1alpha1", list_kind});
  // The -1 can never equal the number of policies, so a failed list just makes the caller's poll
  // try again.
  if (!client.List(kube::Context::Background(), list)) return -1;
  long complete = 0;
  for (const kube::Json& item : list.value("items", kube::Json::array())) {
    complete += kube::NestedStringOr(item, {"status", "computedState"}) == "Complete";
  }
  return complete;
}

}  // namespace

int policyStorm() {
  const long policies = envOr("SCALE_POLICIES", 500);
  const char* fixtures = std::getenv("SCALE_FIXTURES");
  const auto library = readLibrary(fixtures != nullptr ? fixtures : kDefaultFixtures);
  if (library.empty()) return fail(kProgram, "no policy library (template.json, constraint.json) found");
  Cluster cluster;
  if (!cluster.Ready()) return fail(kProgram, cluster.Error());
  std::unique_ptr<AgentProcess> agent;
  if (!startAgent(cluster, agent, "scale_policies_agent.log", {kDefinitions, kOpaPolicies})) {
    return fail(kProgram, "the agent did not start watching");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Latency latency = measureLatency(cluster);

  std::vector<kube::Json> intents;
  for (long i = 0; i < policies; ++i) {
    // The library is reused in turn: with 30 templates, i = 31 takes library[1].
    const LibraryPolicy& source = library[static_cast<std::size_t>(i) % library.size()];
    // The suffix keeps reused templates apart: K8sRequiredLabels at i = 7 becomes
    // K8sRequiredLabelsS0007.
    const std::string kind =
        kube::NestedStringOr(source.tmpl, {"spec", "crd", "spec", "names", "kind"}) + fmt::format("S{:04}", i);
    kube::Json tmpl = source.tmpl;
    // Gatekeeper requires a template's name to be its kind in lower case, so name and kind have to
    // change together. The edits go to a copy because later rounds through the library read the
    // same source.
    tmpl["metadata"]["name"] = lower(kind);
    tmpl["spec"]["crd"]["spec"]["names"]["kind"] = kind;
    intents.push_back({{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                       {"kind", "PolicyDefinition"},
                       {"metadata", {{"name", lower(kind)}}},
                       {"spec", {{"object", kube::DumpJson(tmpl)}}}});
    kube::Json constraint = source.constraint;
    // The constraint must carry the renamed kind, or it would not belong to the template made just
    // above. Its sample metadata is replaced as a whole, leaving only the new name.
    constraint["kind"] = kind;
    constraint["metadata"] = {{"name", fmt::format("storm-{:04}", i)}};
    // Each OpaPolicy follows its PolicyDefinition in the list, but CreateAll hands the list to
    // several threads, so it can reach the cluster before the agent has written the template that
    // defines its constraint's kind.
    intents.push_back({{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                       {"kind", "OpaPolicy"},
                       {"metadata", {{"name", fmt::format("storm-{:04}", i)}}},
                       {"spec", {{"policy", kube::DumpJson(constraint)}}}});
  }
  fmt::print("policy storm: {} PolicyDefinitions and {} OpaPolicies at once ({} library templates)\n", policies,
             policies, library.size());

  // The Phase must exist before CreateAll, since its constructor clears the counts and starts the
  // clock. The bench's creates are declared in bulk, one per intent of each kind.
  Phase phase(cluster, *agent);
  phase.Own(fmt::format("create {}", kDefinitions), policies);
  phase.Own(fmt::format("create {}", kOpaPolicies), policies);
  if (!cluster.CreateAll(intents)) return fail(kProgram, "cannot create the intents");
  long templates = 0, opapolicies_done = 0;
  // The template count is checked first and the OpaPolicies are listed only once it is reached,
  // which spares the cluster a full list every 100 ms during the first part of the storm. Each
  // list that is made is declared as the bench's own.
  const bool converged = eventually(
      [&] {
        templates = cluster.Admin().Count(fmt::format("create {}", kTemplates));
        if (templates < policies) return false;
        phase.Own(fmt::format("list {}", kOpaPolicies));
        opapolicies_done = completeCount(cluster.Client(), "OpaPolicyList");
        return opapolicies_done == policies;
      },
      std::chrono::minutes(30), std::chrono::milliseconds(100));
  if (!converged) {
    // Both numbers are those of the last poll. The second stays 0 if the templates never reached
    // their target, because no list was made.
    return fail(kProgram, fmt::format("not converged: {} templates written, {} OpaPolicies Complete", templates,
                                      opapolicies_done));
  }
  // A template and a constraint per pair of intents, and each OpaPolicy's status once.
  Row row = phase.Finish("policy storm", fmt::format("{}+{} intents to Complete", policies, policies), latency,
                         3 * policies, std::chrono::seconds(3));
  row.notes = "min = template + constraint + one OpaPolicy status each";
  printRow(row);
  return 0;
}

}  // namespace bench::scale
