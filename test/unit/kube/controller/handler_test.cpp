/*
 * Runs a table of owner reference changes through the handler that maps an object to its owners.
 * Each case builds an old and a new object, passes both to Update with a fresh sink, and compares
 * the recorded requests with the expected list. The comparison covers order and duplicates as well
 * as content.
 */
#include "kube/controller/handler.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// Handlers see only a sink, so a plain list of what was added shows what they enqueue.
class RecordingSink : public RequestSink {
 public:
  // Keeps duplicates, unlike a queue that merges equal requests, so a handler that adds one owner
  // twice is caught.
  void Add(const Request& request) override { added.push_back(request); }
  std::vector<Request> added;
};

ObjectPtr owned(const std::string& name, Json refs) {
  Json obj = {{"metadata", {{"name", name}, {"namespace", "team"}, {"ownerReferences", std::move(refs)}}}};
  return std::make_shared<const Json>(std::move(obj));
}

Json ref(const std::string& api_version, const std::string& kind, const std::string& name, bool controller) {
  return {{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"controller", controller}};
}

TEST(HandlerTest, OwnerHandlersEnqueueTheMatchingOwnersOfBothStates) {
  struct Case {
    const char* name;
    bool namespaced;
    bool only_controller;
    Json old_refs;
    Json new_refs;
    std::vector<Request> want;
  };
  const Json policy_a = ref("intents.example.com/v1", "Policy", "a", true);
  const Json policy_b = ref("intents.example.com/v1", "Policy", "b", true);
  const Json policy_c_not_controller = ref("intents.example.com/v1", "Policy", "c", false);
  const Json other_group = ref("other.example.com/v1", "Policy", "x", true);
  // In the first case the owner moves from a to b, and both need a reconcile: b from the new
  // state, then a from the old. In the second, both states name a, which must give one request,
  // and as the owner is namespaced it takes the object's namespace, "team". Owners that are not
  // namespaced get an empty namespace.
  const Case cases[] = {
      {"moved owner concerns both",
       false,
       true,
       Json::array({policy_a}),
       Json::array({policy_b}),
       {{"", "b"}, {"", "a"}}},
      {"same owner once", true, true, Json::array({policy_a}), Json::array({policy_a}), {{"team", "a"}}},
      {"only the controller",
       false,
       true,
       Json::array(),
       Json::array({policy_c_not_controller, policy_a}),
       {{"", "a"}}},
      {"every owner",
       false,
       false,
       Json::array(),
       Json::array({policy_c_not_controller, policy_a}),
       {{"", "c"}, {"", "a"}}},
      {"other group ignored", false, true, Json::array(), Json::array({other_group}), {}},
  };
  for (const auto& c : cases) {
    auto handler = EnqueueRequestForOwner("intents.example.com", "Policy", c.namespaced, c.only_controller);
    RecordingSink sink;
    handler->Update(owned("o", c.old_refs), owned("o", c.new_refs), sink);
    EXPECT_EQ(sink.added, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kube
