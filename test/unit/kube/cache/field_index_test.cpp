// Field indexes of the shared cache: kept by the informer through watch events and
// relists, registered before or after the kind's informer exists, and answering with the
// cache's own shared objects.
#include <gtest/gtest.h>

#include <thread>

#include "kube/cache/informer_cache.h"
#include "unit/kube/cache/fake_lister_watcher.h"

namespace kube {
namespace {

using namespace std::chrono_literals;

const GroupVersionKind kKind{"example.com", "v1", "Widget"};

// Files a widget under each of its "spec.tags", a tag listed twice once.
std::vector<std::string> byTag(const Json& object) {
  std::vector<std::string> tags;
  const Json* listed = NestedField(object, {"spec", "tags"});
  if (listed == nullptr || !listed->is_array()) return tags;
  for (const Json& tag : *listed) {
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  }
  return tags;
}

std::vector<std::string> byName(const Json& object) { return {GetName(object)}; }

class FieldIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReflectorOptions options;
    options.initial_backoff = 1ms;
    options.max_backoff = 5ms;
    cache_ = std::make_unique<InformerCache>(
        [this](const GroupVersionKind&) -> Result<InformerSource> {
          return InformerSource{kind_.NewListerWatcher(), "widgets.example.com", false};
        },
        log::Logger(), options);
  }
  void start() {
    runner_ = std::jthread([this] { (void)cache_->Start(run_.first); });
    ASSERT_TRUE(cache_->WaitForCacheSync(ctx_));
  }
  void TearDown() override {
    run_.second();
    if (runner_.joinable()) runner_.join();
    lease_.Release();
  }

  // Names filed under value, in key order; "error: ..." when the lookup fails.
  std::vector<std::string> filed(const std::string& index, const std::string& value) {
    auto objects = lease_.ListByIndex(ctx_, index, value);
    if (!objects) return {"error: " + objects.error().Message()};
    std::vector<std::string> names;
    for (const auto& [key, object] : *objects) {
      EXPECT_EQ(key.name, GetName(*object->Object())) << "the key names the object filed under it";
      names.push_back(key.name);
    }
    return names;
  }
  bool eventuallyFiled(const std::string& index, const std::string& value, const std::vector<std::string>& names) {
    for (int i = 0; i < 500; ++i) {
      if (filed(index, value) == names) return true;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << index << "=" << value << " holds " << ::testing::PrintToString(filed(index, value));
    return false;
  }

  testing::FakeKind kind_;
  std::unique_ptr<InformerCache> cache_;
  InformerLease lease_;
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  Context ctx_ = Context::Background();
  std::jthread runner_;
};

TEST_F(FieldIndexTest, TheIndexFollowsWatchEventsAndRelists) {
  ASSERT_TRUE(cache_->IndexField(kKind, "tag", byTag));
  kind_.Put("a", {{"tags", {"red", "blue", "red"}}});
  kind_.Put("b", {{"tags", {"blue"}}});
  kind_.Put("c", {{"other", 1}});
  start();
  lease_ = *cache_->AcquireInformer(kKind);

  EXPECT_TRUE(eventuallyFiled("tag", "blue", {"a", "b"}));
  EXPECT_EQ(filed("tag", "red"), std::vector<std::string>{"a"});
  EXPECT_TRUE(filed("tag", "green").empty());

  // An update moves an object between values; a delete unfiles it.
  kind_.Put("a", {{"tags", {"green"}}});
  EXPECT_TRUE(eventuallyFiled("tag", "green", {"a"}));
  EXPECT_EQ(filed("tag", "blue"), std::vector<std::string>{"b"});
  EXPECT_TRUE(filed("tag", "red").empty());
  kind_.Delete("b");
  EXPECT_TRUE(eventuallyFiled("tag", "blue", {}));

  // Changes seen only through a relist (expired history) reach the index too; objects of
  // a list with the same values (c and e) are each filed.
  kind_.PauseWatches();
  kind_.Put("c", {{"tags", {"blue"}}});
  kind_.Put("d", {{"tags", {"green"}}});
  kind_.Put("e", {{"tags", {"blue"}}});
  kind_.Delete("a");
  kind_.ForgetHistory();
  EXPECT_TRUE(eventuallyFiled("tag", "green", {"d"}));
  EXPECT_EQ(filed("tag", "blue"), (std::vector<std::string>{"c", "e"}));
}

TEST_F(FieldIndexTest, AnIndexAddedToARunningInformerFilesWhatIsStoredAndNamesAreUnique) {
  kind_.Put("a", {{"tags", {"red"}}});
  start();
  lease_ = *cache_->AcquireInformer(kKind);
  ASSERT_TRUE(lease_.List(ctx_).has_value());
  EXPECT_EQ(filed("tag", "red"), std::vector<std::string>{"error: index with name tag does not exist"});

  ASSERT_TRUE(cache_->IndexField(kKind, "tag", byTag));
  EXPECT_EQ(filed("tag", "red"), std::vector<std::string>{"a"});
  auto again = cache_->IndexField(kKind, "tag", byName);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  // Another name on the same kind is a second index beside the first.
  ASSERT_TRUE(cache_->IndexField(kKind, "name", byName));
  kind_.Put("b", {{"tags", {"red"}}});
  EXPECT_TRUE(eventuallyFiled("tag", "red", {"a", "b"}));
  EXPECT_EQ(filed("name", "b"), std::vector<std::string>{"b"});
  // An object filed by both indexes moves in one and stays in the other.
  kind_.Put("a", {{"tags", {"blue"}}});
  EXPECT_TRUE(eventuallyFiled("tag", "red", {"b"}));
  EXPECT_EQ(filed("tag", "blue"), std::vector<std::string>{"a"});
  EXPECT_EQ(filed("name", "a"), std::vector<std::string>{"a"});
  kind_.Delete("a");
  EXPECT_TRUE(eventuallyFiled("name", "a", {}));
  EXPECT_TRUE(filed("tag", "blue").empty());
}

// The index hands out the very objects the cache keeps: a reader that looks costs no copy.
TEST_F(FieldIndexTest, IndexedListsShareTheCachedObjects) {
  ASSERT_TRUE(cache_->IndexField(kKind, "tag", byTag));
  kind_.Put("a", {{"tags", {"red"}}});
  start();
  lease_ = *cache_->AcquireInformer(kKind);
  ASSERT_TRUE(eventuallyFiled("tag", "red", {"a"}));
  auto indexed = lease_.ListByIndex(ctx_, "tag", "red");
  auto got = lease_.Get(ctx_, "", "a");
  ASSERT_TRUE(indexed.has_value() && got.has_value());
  ASSERT_EQ(indexed->size(), 1u);
  EXPECT_EQ(indexed->front().object.get(), got->get());
}

}  // namespace
}  // namespace kube
