// Writing a desired object against kube-sim: what is created, updated or left alone, and
// that an object already in place costs no write.
#include "controller/util/create_or_update.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/kube_sim_suite.h"

namespace rulewarden::util {
namespace {

using kube::Json;

class UtilCreateOrUpdateTest : public kube::testing::KubeSimSuite<UtilCreateOrUpdateTest> {
 protected:
  static Json configMap(const std::string& name, Json data) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "default"}}},
            {"data", std::move(data)}};
  }

  // Reads the object back from the server, with apiVersion and kind preset to say what to fetch. A
  // null result stands for any failed Get, not just for an absent object.
  Json live(const std::string& name) {
    Json obj = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}};
    if (!client_->Get(kube::Context::Background(), {"default", name}, obj)) return nullptr;
    return obj;
  }
};

TEST_F(UtilCreateOrUpdateTest, WritesOnlyWhatDiffers) {
  const Json owner = Json::array({{{"apiVersion", "intents.orrin.corvex.io/v1alpha1"},
                                   {"kind", "OpaPolicy"},
                                   {"name", "p"},
                                   {"uid", "u-1"},
                                   {"controller", true},
                                   {"blockOwnerDeletion", true}}});
  struct Case {
    std::string name;
    Json existing;  // null: absent
    Json desired;
    std::string operation;
  };
  // The names stay empty here because the loop gives each row its own.
  Json labelled = configMap("", {{"a", "1"}});
  labelled["metadata"]["labels"] = {{"team", "x"}};
  labelled["metadata"]["annotations"] = {{"note", "n"}};
  labelled["metadata"]["ownerReferences"] = owner;
  // Used in both directions: as the desired object its binaryData is missing on the server and
  // forces an update, while as the existing object the surplus binaryData is tolerated.
  Json with_extra = configMap("", {{"a", "1"}});
  with_extra["binaryData"] = {{"b", "AAEC"}};
  Json relabelled = labelled;
  relabelled["metadata"]["labels"]["team"] = "y";
  Json unowned = labelled;
  unowned["metadata"].erase("ownerReferences");
  // Surplus live fields are treated differently by place: a top-level field that the desired
  // object omits is left alone, but labels, annotations and owner references that it omits are
  // removed, which counts as an update.
  const std::vector<Case> cases{
      {"absent", nullptr, configMap("", {{"a", "1"}}), "created"},
      {"same", configMap("", {{"a", "1"}}), configMap("", {{"a", "1"}}), "unchanged"},
      {"same-metadata", labelled, labelled, "unchanged"},
      {"data-differs", configMap("", {{"a", "1"}}), configMap("", {{"a", "2"}}), "updated"},
      {"field-missing-live", configMap("", {{"a", "1"}}), with_extra, "updated"},
      {"extra-live-field-kept", with_extra, configMap("", {{"a", "1"}}), "unchanged"},
      {"label-differs", labelled, relabelled, "updated"},
      {"labels-dropped", labelled, configMap("", {{"a", "1"}}), "updated"},
      {"owner-dropped", labelled, unowned, "updated"},
  };
  // Taken by value because the table is const and the loop writes names into the row.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // A name per row keeps the rows from finding each other's objects on the shared server.
    const std::string name = "cou-" + c.name;
    if (!c.existing.is_null()) {
      c.existing["metadata"]["name"] = name;
      ASSERT_TRUE(client_->Create(kube::Context::Background(), c.existing));
    }
    c.desired["metadata"]["name"] = name;
    const std::string before = kube::GetResourceVersion(live(name));
    // The call gets a copy, so c.desired remains the expectation for the checks below whatever
    // happens to the argument.
    Json desired = c.desired;
    auto result = CreateOrUpdate(desired, *client_);
    ASSERT_TRUE(result.status) << result.status.error().Message();
    EXPECT_EQ(result.operation, c.operation);
    Json after = live(name);
    ASSERT_FALSE(after.is_null());
    EXPECT_EQ(kube::GetResourceVersion(after) != before, c.operation != "unchanged") << "a write iff not unchanged";
    // A missing field reads as null on both sides, so a dropped field must really be gone: an
    // empty labels map left behind would not equal null.
    for (const char* field : {"labels", "annotations", "ownerReferences"}) {
      EXPECT_EQ(after["metadata"].value(field, Json()), c.desired["metadata"].value(field, Json())) << field;
    }
    EXPECT_EQ(after["data"], c.desired["data"]);
    // A second call finds everything in place.
    Json again = c.desired;
    // Running this for the rows that wrote something shows that a write settles, rather than being
    // repeated on every call.
    EXPECT_EQ(CreateOrUpdate(again, *client_).operation, "unchanged");
  }
}

}  // namespace
}  // namespace rulewarden::util
