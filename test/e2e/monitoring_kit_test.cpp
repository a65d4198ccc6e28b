// The monitoring kit (deploy/monitoring) against the real thing: Debian's Prometheus scrapes
// the agent running against kube-sim with the kit's alert rules, an intent whose text cannot
// be decoded goes into "Error" and its alert fires, and every series the rules and the
// dashboard name exists in the scrape. Beside it, the runbook's story of a detach that stays
// "Failed" while such an intent exists, told as the operator meets it.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/whole_life_scenario.h"
#include "support/cannot_run.h"
#include "support/prometheus_process.h"

namespace rulewarden {
namespace {

using namespace wholelife;
using kube::testing::PrometheusProcess;

std::string readFile(const std::string& relative) {
  std::ifstream in(std::string(RULEWARDEN_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An OpaPolicy whose text is a JSON array of two mutators rather than one object: its
// objects cannot be named.
Json twoMutatorsPolicy() {
  auto assign = [](const std::string& name) {
    return Json{{"apiVersion", "mutations.gatekeeper.sh/v1"},
                {"kind", "Assign"},
                {"metadata", {{"name", name}}},
                {"spec",
                 {{"applyTo", {{{"groups", {""}}, {"kinds", {"Pod"}}, {"versions", {"v1"}}}}},
                  {"location", "metadata.labels.owner"},
                  {"parameters", {{"assign", {{"value", name}}}}}}}};
  };
  return {{"apiVersion", kIntents},
          {"kind", "OpaPolicy"},
          {"metadata", {{"name", "two-mutators"}}},
          {"spec", {{"policy", Json::array({assign("owner-a"), assign("owner-b")}).dump()}}}};
}

std::string computedState(const Json& intent) { return kube::NestedStringOr(intent, {"status", "computedState"}); }

// The metric names in a PromQL text: the agent's and controller-runtime's families, and up.
std::set<std::string> metricNames(const std::string& promql) {
  static const std::regex name(R"(\b((rulewarden|controller_runtime|workqueue|rest_client)_[a-z_]+|up)\b(?!\s*[=~!]))");
  std::set<std::string> names;
  for (std::sregex_iterator it(promql.begin(), promql.end(), name), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

class MonitoringKitTest : public WholeLifeScenario<MonitoringKitTest> {
 public:
  static std::vector<std::string> AgentArgs() { return {"-metrics-addr=127.0.0.1:0"}; }

 protected:
  void SetUp() override {
    WholeLifeScenario::SetUp();
    if (setUpStopped()) return;
    if (!PrometheusProcess::Available()) SKIP_OR_FAIL_UNDER_CI("prometheus is not installed (scripts/install-deps)");
  }

  // The kit's rule file with every `for:` cut to one second, so that an alert fires within
  // the test; the expressions are the kit's own.
  static std::string fastRules() {
    static const std::regex forLine(R"((^|\n)(\s*)for: \S+)");
    return std::regex_replace(readFile("deploy/monitoring/prometheus/rules.yaml"), forLine, "$1$2for: 1s");
  }

  // Prometheus' config: the kit's job name, its target the agent, labelled as a
  // ServiceMonitor labels a pod, scraped and evaluated every second.
  static std::string prometheusConfig(int agent_port, const std::string& rules_file) {
    return "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "rule_files:\n  - " +
           rules_file +
           "\n"
           "scrape_configs:\n"
           "  - job_name: rulewarden-metrics\n"
           "    static_configs:\n"
           "      - targets: ['127.0.0.1:" +
           std::to_string(agent_port) +
           "']\n"
           "        labels: {namespace: " +
           std::string(kAgentNamespace) + ", pod: rulewarden-e2e}\n";
  }

  // The expressions of the dashboard's panels, with its variables filled in.
  static std::vector<std::string> dashboardQueries() {
    auto dashboard = kube::ParseJson(readFile("deploy/monitoring/grafana/rulewarden-dashboard.json"));
    EXPECT_TRUE(dashboard) << "the dashboard is not JSON: " << dashboard.error().Message();
    std::vector<std::string> queries;
    if (!dashboard) return queries;
    for (const Json& panel : (*dashboard)["panels"]) {
      for (const Json& target : panel.value("targets", Json::array())) {
        std::string expr = target.value("expr", "");
        expr = std::regex_replace(expr, std::regex(R"(\$namespace)"), kAgentNamespace);
        expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval)"), "1m");
        queries.push_back(expr);
      }
    }
    return queries;
  }
};

TEST_F(MonitoringKitTest, PrometheusFiresTheErrorAlertAndFindsEverySeriesOfTheRulesAndTheDashboard) {
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startSettledAgent(agent));
  auto serving = agent->WaitForRecord("Starting metrics server");
  ASSERT_TRUE(serving) << agent->Log();
  const std::string bound = (*serving)["bindAddress"].get<std::string>();
  const int agent_port = std::stoi(bound.substr(bound.rfind(':') + 1));

  // An audit result, which the agent mirrors into violation entries.
  ASSERT_TRUE(eventually([&] {
    Json constraint = constraintObj();
    constraint["status"] = kube::testing::SampleConstraintAudit();
    return client_->UpdateStatus(ctx_, constraint).has_value();
  }));
  ASSERT_TRUE(eventually([&] { return count(kViolation) == 1; }, 60s)) << agent->Log();
  create(twoMutatorsPolicy());
  ASSERT_TRUE(eventually([&] { return computedState(get(kOpaPolicy, "", "two-mutators")) == "Error"; }, 60s))
      << agent->Log();

  kube::testing::TempDir dir;
  PrometheusProcess prometheus(prometheusConfig(agent_port, dir.Write("rules.yaml", fastRules())));
  ASSERT_TRUE(prometheus.WaitReady()) << prometheus.Error();

  // The alert, as an operator's Alertmanager would receive it.
  Json firing;
  const bool fired = eventually(
      [&] {
        Json alerts = prometheus.Api("/api/v1/alerts");
        if (alerts.is_null()) return false;
        for (const Json& alert : alerts["alerts"]) {
          if (alert["labels"].value("alertname", "") == "RulewardenIntentError" &&
              alert.value("state", "") == "firing") {
            firing = alert;
            return true;
          }
        }
        return false;
      },
      120s);
  ASSERT_TRUE(fired) << prometheus.Api("/api/v1/alerts").dump(1) << prometheus.LogText();
  EXPECT_EQ(firing["labels"].value("kind", ""), "OpaPolicy");
  EXPECT_EQ(firing["labels"].value("namespace", ""), kAgentNamespace);
  EXPECT_EQ(firing["labels"].value("job", ""), "rulewarden-metrics");
  EXPECT_EQ(firing["annotations"].value("summary", ""), "1 OpaPolicy intent(s) in Error");
  EXPECT_EQ(firing["annotations"].value("runbook_url", ""), "docs/operations.md#rulewardenintenterror");
  // Only that one: a healthy agent with one bad intent raises no other alert. The intent's
  // controller returns its error and retries it with back-off, so while nothing else is
  // reconciled its error rate may pass the kit's bound; with every `for:` cut to a second,
  // that alert may then rise within the test, and it is the bad intent's too.
  Json alerts = prometheus.Api("/api/v1/alerts");
  for (const Json& alert : alerts["alerts"]) {
    const std::string name = alert["labels"].value("alertname", "");
    if (name == "RulewardenReconcileErrors" && alert["labels"].value("controller", "") == "opapolicy-controller") {
      continue;
    }
    EXPECT_EQ(name, "RulewardenIntentError") << alert.dump();
  }

  // Every series the rules and the dashboard name is in the scrape.
  std::set<std::string> wanted = metricNames(readFile("deploy/monitoring/prometheus/rules.yaml"));
  const auto queries = dashboardQueries();
  for (const auto& query : queries) {
    auto names = metricNames(query);
    wanted.insert(names.begin(), names.end());
  }
  EXPECT_TRUE(wanted.contains("rulewarden_managed_objects") && wanted.contains("workqueue_depth"));
  std::set<std::string> scraped;
  for (const Json& name : prometheus.Api("/api/v1/label/__name__/values")) scraped.insert(name.get<std::string>());
  for (const auto& name : wanted) EXPECT_TRUE(scraped.contains(name)) << name << " is not in the scrape";

  // Every panel of the dashboard shows something: its labels and selectors match the series.
  for (const auto& query : queries) {
    httplib::Params params{{"query", query}};
    const bool answered = eventually(
        [&] {
          Json result = prometheus.Api("/api/v1/query?" + httplib::detail::params_to_query_str(params));
          return !result.is_null() && !result["result"].empty();
        },
        30s);
    EXPECT_TRUE(answered) << "no result for the dashboard's query " << query;
  }

  EXPECT_TRUE(prometheus.Stop()) << prometheus.LogText();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

// A kube-sim of its own: the detach closes the cluster for good.
class RunbookDetachTest : public WholeLifeScenario<RunbookDetachTest> {};

// docs/operations.md, "A detach stays Failed": the OpaPolicy cleanup stops at the intent whose
// text cannot be decoded, the order's entry says so, the objects of the intents after it
// stay owned; deleting that intent lets the retried detach finish.
TEST_F(RunbookDetachTest, ADetachStaysFailedWhileAnIntentCannotBeDecodedAndFinishesOnceItIsDeleted) {
  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(startSettledAgent(agent));
  create(twoMutatorsPolicy());
  ASSERT_TRUE(eventually([&] { return computedState(get(kOpaPolicy, "", "two-mutators")) == "Error"; }, 60s))
      << agent->Log();
  const Json intent = get(kOpaPolicy, "", "two-mutators");
  ASSERT_FALSE(intent["status"]["conditions"].empty()) << intent.dump();
  EXPECT_EQ(intent["status"]["conditions"][0].value("message", ""),
            "failed to unmarshal desiredConstraint into unstructured: the object text is not a JSON object");

  EntryHistory history(*client_, "detach-local");
  create(order("detach-local", kClusterUID, {"rulewarden"}));
  ASSERT_TRUE(eventually([&] { return !history.Statuses().empty() && history.Statuses().back() == "Failed"; }, 60s))
      << agent->Log();
  EXPECT_EQ(history.Entries().back().value("message", ""),
            "failed to perform cleanup functions, err: Failed to get NamespacedName from OpaPolicy /two-mutators: "
            "failed to unmarshal desiredConstraint into unstructured: the object text is not a JSON object");
  auto failed = agent->WaitForRecord("failed to perform cleanup functions");
  ASSERT_TRUE(failed) << agent->Log();
  EXPECT_EQ(failed->value("logger", ""), "controllers.detachconfig-controller");
  EXPECT_EQ(failed->value("level", ""), "error");
  // The cleanup stopped there: the quota policy and the template's PolicyDefinition still
  // own their objects.
  EXPECT_TRUE(ownedBy(templateObj(), "PolicyDefinition"));
  EXPECT_TRUE(ownedBy(quotaIn("team-a"), "NamespaceQuotaPolicy"));

  ASSERT_TRUE(client_->Delete(ctx_, intent).has_value());
  ASSERT_TRUE(eventually([&] { return history.Statuses().back() == "Succeeded"; }, 300s)) << agent->Log();
  EXPECT_TRUE(released(templateObj()));
  EXPECT_TRUE(released(quotaIn("team-a")));
  EXPECT_TRUE(released(constraintObj()));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0) << agent->Log();
}

}  // namespace
}  // namespace rulewarden
