// A cached client's reads right after its own updates: the server's answer while the cache
// still holds a version the updates replaced, the cache's copy as soon as it holds anything
// else; bounded by bytes. The client test runs against kube-sim with the cache's watch held
// back by the test, the way a lagging watch holds it back.
#include "kube/cache/own_writes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "kube/cache/cached_client.h"
#include "kube/cache/list_watcher.h"
#include "support/eventually.h"
#include "support/kube_sim_suite.h"

namespace kube {
namespace {

const GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};

// The object carries no UID. That is enough for Updated, which is told the key and the replaced
// version; tests of Created go through incarnation, which adds one.
Json version(const std::string& rv, const std::string& value = "") {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", "cm"}, {"namespace", "default"}, {"resourceVersion", rv}}},
          {"data", {{"value", value}}}};
}

// Wraps the object the way the informer's cache hands it out, so a test can play the cache's
// current copy without running an informer.
CachedPtr cached(const std::string& rv) { return std::make_shared<const CachedObject>(version(rv)); }

// Reads default/cm as if the cache held cached_rv, giving no watch position. The result is
// dereferenced unchecked, so use it only where an object must come back; reads that may yield
// nothing call Newest directly.
std::string seen(OwnWrites& writes, const std::string& cached_rv) {
  return writes.Newest(kConfigMap, {"default", "cm"}, cached(cached_rv))->ResourceVersion();
}

TEST(OwnWritesTest, AnswersStandInForTheVersionsTheyReplacedUntilTheCacheMovesOn) {
  OwnWrites writes;
  const NamespacedName key{"default", "cm"};
  // The third argument is the version the update replaced, the fourth the server's answer. After
  // both calls the chain is 1 -> 2 -> 3: versions 1 and 2 are replaced, 3 is the answer to show.
  writes.Updated(kConfigMap, key, "1", version("2"));
  writes.Updated(kConfigMap, key, "2", version("3"));  // over its own answer: one chain

  EXPECT_EQ(seen(writes, "1"), "3");
  EXPECT_EQ(seen(writes, "2"), "3");
  // An entry is found by kind and key together. With either one different, Newest hands back the
  // cache's copy unchanged, although version "1" is a replaced one under the original key.
  EXPECT_EQ(writes.Newest({"", "v1", "Secret"}, key, cached("1"))->ResourceVersion(), "1") << "another kind";
  EXPECT_EQ(writes.Newest(kConfigMap, {"other", "cm"}, cached("1"))->ResourceVersion(), "1") << "another key";
  // An update alone does not bring back an object the cache lacks. A chain that begins with
  // Created does, as the table of cases further down shows.
  EXPECT_EQ(writes.Newest(kConfigMap, key, nullptr), nullptr) << "not cached stays not found";

  // Newest changes state: meeting a version outside the replaced ones drops the entry. So this
  // read has to come after the checks above, and the "1" read below gets the cache's own copy
  // back.
  EXPECT_EQ(seen(writes, "3"), "3");  // caught up: the answer is dropped
  EXPECT_EQ(writes.Bytes(), 0u);
  EXPECT_EQ(seen(writes, "1"), "1");
}

TEST(OwnWritesTest, AnotherWritersVersionWinsAndAnUpdateOverItStartsAFreshChain) {
  OwnWrites writes;
  const NamespacedName key{"default", "cm"};
  writes.Updated(kConfigMap, key, "1", version("2"));
  // The chain replaced only "1", so "5" is not a version known to be older and the cache's copy
  // wins. The entry goes with this read, which is why "1" is shown as itself on the next line.
  EXPECT_EQ(seen(writes, "5"), "5");  // someone else wrote after us
  EXPECT_EQ(seen(writes, "1"), "1");

  writes.Updated(kConfigMap, key, "1", version("2"));
  // The held answer is "2" but this update replaced "7", so the chain 1 -> 2 gives way to 7 -> 8
  // instead of growing.
  writes.Updated(kConfigMap, key, "7", version("8"));  // not over our answer: "1" no longer stands in
  EXPECT_EQ(seen(writes, "1"), "1");
  // Repeated because the read of "1" just above dropped the 7 -> 8 entry. Without it Forget would
  // have nothing to remove, and the check after it would pass whatever Forget did.
  writes.Updated(kConfigMap, key, "7", version("8"));
  writes.Forget(kConfigMap, key);  // a patch or a delete: the answer says nothing any more
  EXPECT_EQ(seen(writes, "7"), "7");

  // With no replaced version there is no cached version the answer could be matched to, so it is
  // not stored at all.
  writes.Updated(kConfigMap, key, "", version("9"));  // unconditional: nothing known replaced
  EXPECT_EQ(writes.Bytes(), 0u);
}

TEST(OwnWritesTest, TheOldestAnswersGoPastTheBudget) {
  const std::size_t one = cached("2")->EncodedSize();
  // Room for two and a half objects: at 100 bytes each the budget would be 250 and the third
  // answer would need 300. The oldest, "a", must make way while the newest, "c", stays; what
  // happens to "b" is left unchecked.
  OwnWrites writes(2 * one + one / 2);
  // Updated files the answer under the key it is given, not under the name inside the object,
  // which is "cm" for all three.
  for (const char* name : {"a", "b", "c"}) writes.Updated(kConfigMap, {"default", name}, "1", version("2"));
  EXPECT_LE(writes.Bytes(), 2 * one + one / 2);
  EXPECT_EQ(writes.Newest(kConfigMap, {"default", "a"}, cached("1"))->ResourceVersion(), "1");
  EXPECT_EQ(writes.Newest(kConfigMap, {"default", "c"}, cached("1"))->ResourceVersion(), "2");

  OwnWrites tiny(one / 2);
  tiny.Updated(kConfigMap, {"default", "cm"}, "1", version("2"));
  EXPECT_EQ(tiny.Bytes(), 0u) << "an answer larger than the whole budget is not kept";
}

// The UID tells apart objects that had the same name one after another: a re-created object has a
// new UID, an updated one keeps its own. An empty uid is written as an empty string, which Created
// treats as having none.
Json incarnation(const std::string& rv, const std::string& uid) {
  Json object = version(rv);
  object["metadata"]["uid"] = uid;
  return object;
}

// Creates and deletes against every state the cache can be in when a read comes: the
// write's stand-in (an answer, or nothing after a delete) holds while the cache trails the
// write, and goes for good once it holds anything else.
TEST(OwnWritesTest, CreatesAndDeletesStandInWhileTheCacheTrailsThem) {
  // Created takes no key and files the answer by the object's own metadata, so this has to match
  // the namespace and name that version() writes.
  const NamespacedName key{"default", "cm"};
  auto create = [&](OwnWrites& w) { w.Created(kConfigMap, incarnation("5", "u1")); };
  // An update over the created version extends the create's chain: a cache with nothing, or with
  // version 5, should show 6.
  auto create_then_update = [&](OwnWrites& w) {
    create(w);
    w.Updated(kConfigMap, key, "5", incarnation("6", "u1"));
  };
  // A conflict's retry on the server's copy, after someone else rewrote the created object.
  auto create_then_update_over_another = [&](OwnWrites& w) {
    create(w);
    w.Updated(kConfigMap, key, "7", incarnation("8", "u1"));
  };
  // Deleted takes the versions the delete is known to have removed. While the cache holds one of
  // them, the read yields nothing.
  auto remove = [&](OwnWrites& w) { w.Deleted(kConfigMap, key, {"3"}); };
  // The delete has to take over the versions the update had replaced: a cache still at "1" is two
  // writes behind and must show nothing, not the object before the update.
  auto update_then_remove = [&](OwnWrites& w) {
    w.Updated(kConfigMap, key, "1", incarnation("2", "u0"));
    w.Deleted(kConfigMap, key, {"2"});
  };
  auto remove_then_update = [&](OwnWrites& w) {  // finalizers still run
    remove(w);
    // The delete itself moved the object from 3 to 4, since a finalizer kept it alive, and the
    // update then replaced 4 with 5. Both 3 and 4 in the cache must therefore show 5.
    w.Updated(kConfigMap, key, "4", incarnation("5", "u0"));
  };
  // The create follows the delete in the same entry, so the first incarnation at version 3 is
  // hidden behind the second one at 9.
  auto remove_then_recreate = [&](OwnWrites& w) {
    remove(w);
    w.Created(kConfigMap, incarnation("9", "u2"));
  };
  // One read: the writes made before it, what the cache holds and how far its watch has come, then
  // what must be shown and whether the entry survives.
  struct Case {
    const char* name;
    std::function<void(OwnWrites&)> writes;
    std::optional<std::pair<std::string, std::string>> cached;  // resource version, uid
    // The resource version the watch has reached, which decides the cases where the cache holds
    // nothing. Empty or not a number means it cannot be compared.
    std::string watched;
    std::string shown;  // resource version; empty: nothing
    // True while the cache still trails the write. Once the cache has caught up or moved past it,
    // the same read must remove the entry.
    bool kept;
  };
  // With a create at version 5 and nothing cached, position 4 means the watch has not reached the
  // create, so 5 is shown and kept. Position 8 means it has passed the create and the object is
  // gone again, so nothing is shown and the entry is dropped. An unknown or unreadable position
  // proves neither, and the answer stays.
  const std::vector<Case> cases = {
      {"created, not cached yet", create, std::nullopt, "4", "5", true},
      {"created, watch position unknown", create, std::nullopt, "", "5", true},
      {"created, watch position not a number", create, std::nullopt, "x7", "5", true},
      {"created, an older incarnation cached", create, {{"3", "u0"}}, "4", "5", true},
      {"created, cached as created", create, {{"5", "u1"}}, "5", "5", false},
      {"created, a later version cached", create, {{"7", "u1"}}, "4", "7", false},
      {"created, deleted by someone else", create, std::nullopt, "8", "", false},
      {"created, a later incarnation cached", create, {{"9", "u2"}}, "9", "9", false},
      {"created then updated, not cached yet", create_then_update, std::nullopt, "4", "6", true},
      {"created then updated, created version cached", create_then_update, {{"5", "u1"}}, "5", "6", true},
      {"created then updated, cached", create_then_update, {{"6", "u1"}}, "6", "6", false},
      {"created, updated over another's version, not cached yet", create_then_update_over_another, std::nullopt, "4",
       "8", true},
      {"created, updated over another's version, created version cached",
       create_then_update_over_another,
       {{"5", "u1"}},
       "5",
       "8",
       true},
      {"created, updated over another's version, that version cached",
       create_then_update_over_another,
       {{"7", "u1"}},
       "7",
       "8",
       true},
      {"created, updated over another's version, cached",
       create_then_update_over_another,
       {{"8", "u1"}},
       "8",
       "8",
       false},
      {"deleted, deleted version cached", remove, {{"3", "u0"}}, "3", "", true},
      {"deleted, gone from the cache", remove, std::nullopt, "4", "", false},
      {"deleted, finalizers pending", remove, {{"4", "u0"}}, "4", "4", false},
      {"deleted, a new incarnation cached", remove, {{"8", "u2"}}, "8", "8", false},
      {"updated then deleted, version before the update cached", update_then_remove, {{"1", "u0"}}, "1", "", true},
      {"deleted then updated, deleted version cached", remove_then_update, {{"3", "u0"}}, "3", "5", true},
      {"deleted then updated, the delete's version cached", remove_then_update, {{"4", "u0"}}, "4", "5", true},
      {"deleted then re-created, deleted version cached", remove_then_recreate, {{"3", "u0"}}, "3", "9", true},
      {"deleted then re-created, re-created version cached", remove_then_recreate, {{"9", "u2"}}, "9", "9", false},
  };
  for (const Case& c : cases) {
    // A new store for each case, because the read under test may drop the entry.
    OwnWrites writes;
    c.writes(writes);
    // This local hides the helper function of the same name, so the object is built with
    // make_shared below. It stays null when the case has nothing cached.
    CachedPtr cached;
    if (c.cached) cached = std::make_shared<const CachedObject>(incarnation(c.cached->first, c.cached->second));
    CachedPtr shown = writes.Newest(kConfigMap, key, cached, c.watched);
    // A null result is compared as an empty string, the way the table writes "nothing".
    EXPECT_EQ(shown ? shown->ResourceVersion() : "", c.shown) << c.name;
    // Byte count and key list are checked together so that an entry cannot leave one and linger in
    // the other.
    EXPECT_EQ(writes.Bytes() > 0, c.kept) << c.name;
    EXPECT_EQ(writes.Keys(kConfigMap).size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(OwnWritesTest, WritesThatTellNothingKeepNothing) {
  const NamespacedName key{"default", "cm"};
  OwnWrites writes;
  // Without a version there is nothing to recognise the deleted copy by: hiding whatever is cached
  // could also hide a later object of the same name.
  writes.Deleted(kConfigMap, key, {"", ""});  // neither the caller nor the cache knew a version
  Json unnamed = incarnation("5", "");
  writes.Created(kConfigMap, unnamed);  // no UID: an older incarnation could not be told apart
  EXPECT_EQ(writes.Bytes(), 0u);
  EXPECT_TRUE(writes.Empty());

  writes.Created(kConfigMap, incarnation("5", "u1"));
  // Forget drops a create's answer just as it drops an update's: after a patch the stored answer
  // no longer describes the object.
  writes.Forget(kConfigMap, key);  // a patch
  EXPECT_TRUE(writes.Empty());
}

TEST(OwnWritesTest, KeysAreListedInKeyOrderPerKindAndNamespace) {
  OwnWrites writes;
  // Inserted out of order on purpose, so the sorted result cannot come from insertion order. The
  // empty namespace sorts first.
  for (const auto& [ns, name] :
       std::vector<std::pair<std::string, std::string>>{{"b", "x"}, {"a", "y"}, {"a", "x"}, {"", "cluster-wide"}}) {
    writes.Deleted(kConfigMap, {ns, name}, {"1"});
  }
  // Shares namespace "a" with two of the ConfigMaps, so it would show up in both lists below if
  // kinds were mixed.
  writes.Deleted({"", "v1", "Secret"}, {"a", "z"}, {"1"});
  EXPECT_EQ(writes.Keys(kConfigMap),
            (std::vector<NamespacedName>{{"", "cluster-wide"}, {"a", "x"}, {"a", "y"}, {"b", "x"}}));
  // A namespace narrows the list; leaving it out, as above, covers them all, including keys with
  // no namespace.
  EXPECT_EQ(writes.Keys(kConfigMap, "a"), (std::vector<NamespacedName>{{"a", "x"}, {"a", "y"}}));
  EXPECT_TRUE(writes.Keys(kConfigMap, "c").empty());
}

TEST(OwnWritesTest, DeletesCountAgainstTheBudgetToo) {
  // A delete holds no object whose size could be measured, so a store with a single delete shows
  // what one is charged. The names below are one character long like this one, so the figure fits
  // each of them.
  OwnWrites probe;
  probe.Deleted(kConfigMap, {"default", "a"}, {"1"});
  const std::size_t one = probe.Bytes();
  ASSERT_GT(one, 0u);

  OwnWrites writes(3 * one);
  // Five deletes against room for three: "a" and "b", the oldest, are dropped.
  for (const char* name : {"a", "b", "c", "d", "e"}) writes.Deleted(kConfigMap, {"default", name}, {"1"});
  EXPECT_LE(writes.Bytes(), 3 * one);
  EXPECT_EQ(writes.Keys(kConfigMap),
            (std::vector<NamespacedName>{{"default", "c"}, {"default", "d"}, {"default", "e"}}));
}

// List and watch through a client, with the watch events held back while the gate is shut.
class GatedListerWatcher : public ListerWatcher {
 public:
  // Shared by the test thread, which opens and shuts it, and the streams, which wait on it. It
  // starts open so that the informer can fill the cache first.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    void Set(bool value) {
      {
        std::lock_guard lock(mu);
        open = value;
      }
      // Called after the lock is released, so a woken stream does not run straight into a mutex
      // that is still held.
      cv.notify_all();
    }
  };

  // The gate is kept by reference here and in each stream, so it has to outlive them.
  GatedListerWatcher(std::unique_ptr<ListerWatcher> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
  // Lists are not gated: one made while the gate is shut still brings the server's current state
  // into the cache. Tests therefore let the informer sync before shutting it.
  Result<ListResult> List(const Context& ctx, const ListOptions& opts, ListConsumer& consumer) override {
    return inner_->List(ctx, opts, consumer);
  }
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const WatchOptions& opts) override {
    auto stream = KUBE_TRY(inner_->Watch(ctx, opts));
    return std::unique_ptr<WatchStream>(std::make_unique<Stream>(std::move(stream), gate_));
  }

 private:
  class Stream : public WatchStream {
   public:
    Stream(std::unique_ptr<WatchStream> inner, Gate& gate) : inner_(std::move(inner)), gate_(gate) {}
    Result<std::optional<WatchEvent>> Next(const Context& ctx) override {
      // The event is taken first and the gate checked afterwards. A call already blocked here when
      // the test shuts the gate thus still holds back the event that arrives later; checking first
      // would let that one through.
      auto event = inner_->Next(ctx);
      // Shutting down cancels ctx without notifying cv, so the wait wakes every 10 ms to look at
      // it. Once ctx is done the event is returned even if the gate is shut, and the stream cannot
      // hang.
      std::unique_lock lock(gate_.mu);
      while (!gate_.open && !ctx.Done()) gate_.cv.wait_for(lock, std::chrono::milliseconds(10));
      return event;
    }

   private:
    std::unique_ptr<WatchStream> inner_;
    Gate& gate_;
  };

  std::unique_ptr<ListerWatcher> inner_;
  Gate& gate_;
};

// Three clients look at the same kube-sim: client_ goes straight to the server and plays the other
// writer, cached_ is the one under test, and observer_ shows what the cache alone holds. Shutting
// gate_ makes the last two differ, because cached_ also knows its own writes.
class CachedClientOwnWritesTest : public testing::KubeSimSuite<CachedClientOwnWritesTest> {
 protected:
  void SetUp() override {
    KubeSimSuite::SetUp();
    // When the base set-up has stopped, nothing is built here. TearDown still runs without harm,
    // as it touches only the gate, the cancel function and an empty thread.
    if (setUpStopped()) return;
    cache_ = std::make_unique<InformerCache>(
        [this](const GroupVersionKind& gvk) -> Result<InformerSource> {
          return InformerSource{std::make_unique<GatedListerWatcher>(NewClientListerWatcher(*client_, gvk), gate_),
                                "configmaps", true};
        },
        log::Logger());
    cached_ = std::make_unique<CachedClient>(*cache_, client_);
    observer_ = std::make_unique<CachedClient>(*cache_, client_);
    // Start occupies this thread until run_ctx_ is cancelled.
    runner_ = std::jthread([this] { (void)cache_->Start(run_ctx_); });
  }
  void TearDown() override {
    // The order matters: opening the gate frees a stream waiting in Next, cancelling makes Start
    // return, and assigning an empty jthread joins the old one. Joining before the cancel would
    // wait for a Start that has no reason to end.
    gate_.Set(true);
    cancel_();
    runner_ = {};
  }

  // Get learns the kind from the object passed in, so it is set beforehand. Any error, not just
  // "not found", comes back as a JSON null, which callers test with is_null().
  Json read(Client& client, const std::string& name) {
    Json obj = Json::object();
    SetGVK(obj, kConfigMap);
    if (!client.Get(Context::Background(), {"default", name}, obj)) return nullptr;
    return obj;
  }

  // Waits until the cache itself (not an answer standing in) holds resource version rv.
  bool cacheHolds(const std::string& name, const std::string& rv) {
    // 500 tries 10 ms apart: about five seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      Json obj = read(*cached_, name);
      if (!obj.is_null() && GetResourceVersion(obj) == rv) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A ConfigMap of this test's own (labelled with its suite, so that lists leave out the
  // objects other tests left in kube-sim) with data.
  static Json configMap(const std::string& name, const std::string& suite, Json data = Json::object(),
                        const std::string& tier = "a") {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", {{"suite", suite}, {"tier", tier}}}}},
            {"data", std::move(data)}};
  }

  // The names a list through `client` shows, in its order.
  static std::vector<std::string> listed(CachedClient& client, const ListOptions& options) {
    std::vector<std::string> names;
    auto objects = client.ListShared(Context::Background(), kConfigMap, options);
    // The message is built only when the check fails, so error() is not asked of a success. After
    // a failure the loop runs over an empty vector and the test goes on.
    EXPECT_TRUE(objects.has_value()) << objects.error().Message();
    for (const auto& object : objects.value_or(std::vector<CachedPtr>{})) names.push_back(GetName(*object->Object()));
    return names;
  }
  // Names filed under value in the "owner" index, which the test has to register with IndexField
  // first.
  static std::vector<std::string> filed(CachedClient& client, const std::string& value) {
    std::vector<std::string> names;
    auto objects = client.ListByIndex(Context::Background(), kConfigMap, "owner", value);
    EXPECT_TRUE(objects.has_value()) << objects.error().Message();
    for (const auto& object : objects.value_or(std::vector<KeyedObject>{})) names.push_back(object.key.name);
    return names;
  }

  // Declared before cache_, so it is destroyed after the streams that refer to it.
  GatedListerWatcher::Gate gate_;
  std::unique_ptr<InformerCache> cache_;
  std::unique_ptr<CachedClient> cached_;
  // Reads the cache itself: a client on the same cache that writes nothing.
  std::unique_ptr<CachedClient> observer_;
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  Context& run_ctx_ = run_.first;
  CancelFunc& cancel_ = run_.second;
  std::jthread runner_;
};

TEST_F(CachedClientOwnWritesTest, ReadsAfterOwnUpdatesSeeTheAnswersWhileTheWatchLags) {
  Json obj = {{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", "lagging"}, {"namespace", "default"}}},
              {"data", {{"step", "created"}}}};
  // Written through client_, so cached_ has no answer of its own for it. Create puts the server's
  // reply into obj, which is where the resource version awaited next comes from.
  ASSERT_TRUE(client_->Create(Context::Background(), obj));
  ASSERT_TRUE(cacheHolds("lagging", GetResourceVersion(obj)));

  gate_.Set(false);
  // Two updates, each over what the cached client read: neither meets a conflict.
  for (const char* step : {"first", "second"}) {
    // In the second round this returns the first update's answer. The cache's own copy would still
    // carry the created version, and an update sent with that would be refused as a conflict.
    Json current = read(*cached_, "lagging");
    current["data"]["step"] = step;
    ASSERT_TRUE(cached_->Update(Context::Background(), current)) << step;
    EXPECT_EQ(read(*cached_, "lagging")["data"]["step"], step);
  }
  const std::string ours = GetResourceVersion(read(*cached_, "lagging"));

  // Another writer's update shows once the cache has it, not before: until then the cache
  // holds only what this client replaced.
  Json theirs = read(*client_, "lagging");
  theirs["data"]["step"] = "theirs";
  ASSERT_TRUE(client_->Update(Context::Background(), theirs));
  // The cache still holds the created version, which is among those this client replaced, so its
  // last answer stands in even though the server has moved on.
  EXPECT_EQ(GetResourceVersion(read(*cached_, "lagging")), ours);
  gate_.Set(true);
  EXPECT_TRUE(cacheHolds("lagging", GetResourceVersion(theirs)));
  EXPECT_EQ(read(*cached_, "lagging")["data"]["step"], "theirs");
}

TEST_F(CachedClientOwnWritesTest, GetsAndListsSeeOwnCreatesAndDeletesWhileTheWatchLags) {
  const std::string suite = "creates-and-deletes";
  Json doomed = configMap("doomed", suite);
  Json doomed_by_name = configMap("doomed-by-name", suite);
  Json kept = configMap("kept", suite);
  // Created through client_ and awaited while the gate is open, so that the deletes below hide
  // copies the cache really holds.
  for (Json* obj : {&doomed, &doomed_by_name, &kept}) {
    ASSERT_TRUE(client_->Create(Context::Background(), *obj));
    ASSERT_TRUE(cacheHolds(GetName(*obj), GetResourceVersion(*obj)));
  }

  gate_.Set(false);
  Json fresh = configMap("fresh", suite);
  Json fresh_b = configMap("fresh-b", suite, Json::object(), "b");
  ASSERT_TRUE(cached_->Create(Context::Background(), fresh));
  ASSERT_TRUE(cached_->Create(Context::Background(), fresh_b));
  ASSERT_TRUE(cached_->Delete(Context::Background(), read(*cached_, "doomed")));
  // This delete carries no resource version, so the version to hide has to come from the cached
  // copy; the one before it passes the object as read.
  Json name_only = {{"apiVersion", "v1"},
                    {"kind", "ConfigMap"},
                    {"metadata", {{"name", "doomed-by-name"}, {"namespace", "default"}}}};
  ASSERT_TRUE(cached_->Delete(Context::Background(), name_only));

  EXPECT_TRUE(read(*observer_, "fresh").is_null()) << "the watch is held back";
  EXPECT_FALSE(read(*observer_, "doomed").is_null()) << "the watch is held back";

  Json got = read(*cached_, "fresh");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(GetUID(got), GetUID(fresh));
  EXPECT_EQ(GetResourceVersion(got), GetResourceVersion(fresh));
  auto shared = cached_->GetShared(Context::Background(), kConfigMap, {"default", "fresh"});
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(GetUID(**shared), GetUID(fresh));
  for (const char* name : {"doomed", "doomed-by-name"}) {
    Json obj = Json::object();
    SetGVK(obj, kConfigMap);
    // An own delete must look like an ordinary missing object, down to the error kind and message,
    // so that callers need no special case for it.
    auto gone = cached_->Get(Context::Background(), {"default", name}, obj);
    ASSERT_FALSE(gone.has_value()) << name;
    EXPECT_TRUE(IsNotFound(gone.error())) << name;
    EXPECT_EQ(gone.error().Message(), fmt::format("configmaps \"{}\" not found", name));
    EXPECT_FALSE(cached_->GetShared(Context::Background(), kConfigMap, {"default", name}).has_value()) << name;
  }

  ListOptions all_of_suite;
  all_of_suite.label_selector = "suite=" + suite;
  // The cache holds doomed, doomed-by-name and kept. The two deletes are taken out, the two
  // creates are put in, and the result is in name order, not with the creates appended.
  EXPECT_EQ(listed(*cached_, all_of_suite), (std::vector<std::string>{"fresh", "fresh-b", "kept"}));
  ListOptions tier_a = all_of_suite;
  tier_a.label_selector += ",tier=a";
  EXPECT_EQ(listed(*cached_, tier_a), (std::vector<std::string>{"fresh", "kept"}));
  ListOptions by_name = all_of_suite;
  by_name.field_selector = "metadata.name=fresh-b";
  EXPECT_EQ(listed(*cached_, by_name), std::vector<std::string>{"fresh-b"});
  ListOptions elsewhere = all_of_suite;
  elsewhere.namespace_name = "kube-system";
  EXPECT_TRUE(listed(*cached_, elsewhere).empty());
  Json list = {{"apiVersion", "v1"}, {"kind", "ConfigMapList"}};
  ASSERT_TRUE(cached_->List(Context::Background(), list, all_of_suite));
  ASSERT_EQ(list["items"].size(), 3u);
  EXPECT_EQ(GetUID(list["items"][0]), GetUID(fresh));

  // Once the watch delivers, the cache itself agrees and the reads stay as they were.
  gate_.Set(true);
  EXPECT_TRUE(testing::eventually([&] {
    // Asked of observer_, because cached_ has been giving this very list since before the gate
    // opened and would prove nothing about the cache.
    return listed(*observer_, all_of_suite) == std::vector<std::string>{"fresh", "fresh-b", "kept"};
  }));
  EXPECT_EQ(listed(*cached_, all_of_suite), (std::vector<std::string>{"fresh", "fresh-b", "kept"}));
  EXPECT_TRUE(read(*cached_, "doomed").is_null());
}

TEST_F(CachedClientOwnWritesTest, ListByIndexFilesOwnWritesUnderTheirValues) {
  // An object without an owner yields no values and is filed nowhere. The same function has to be
  // applied to own answers, since the cache has not indexed them yet.
  ASSERT_TRUE(cache_->IndexField(kConfigMap, "owner", [](const Json& obj) {
    std::string owner = NestedStringOr(obj, {"data", "owner"});
    return owner.empty() ? std::vector<std::string>{} : std::vector<std::string>{owner};
  }));
  const std::string suite = "by-index";
  Json moving = configMap("idx-moving", suite, {{"owner", "index-x"}});
  Json doomed = configMap("idx-doomed", suite, {{"owner", "index-x"}});
  for (Json* obj : {&moving, &doomed}) {
    ASSERT_TRUE(client_->Create(Context::Background(), *obj));
    ASSERT_TRUE(cacheHolds(GetName(*obj), GetResourceVersion(*obj)));
  }

  gate_.Set(false);
  Json fresh = configMap("idx-fresh", suite, {{"owner", "index-x"}});
  ASSERT_TRUE(cached_->Create(Context::Background(), fresh));
  Json unfiled = configMap("idx-unfiled", suite);
  ASSERT_TRUE(cached_->Create(Context::Background(), unfiled));
  // The cache still files this object under index-x, while the answer to the update belongs under
  // index-y. The stale entry has to vanish from one value as the new one appears under the other.
  Json moved = read(*cached_, "idx-moving");
  moved["data"]["owner"] = "index-y";
  ASSERT_TRUE(cached_->Update(Context::Background(), moved));
  ASSERT_TRUE(cached_->Delete(Context::Background(), read(*cached_, "idx-doomed")));

  EXPECT_EQ(filed(*observer_, "index-x"), (std::vector<std::string>{"idx-doomed", "idx-moving"}))
      << "the watch is held back";
  // idx-moving has moved to index-y, idx-doomed is deleted and idx-unfiled has no owner, which
  // leaves the new object alone.
  EXPECT_EQ(filed(*cached_, "index-x"), std::vector<std::string>{"idx-fresh"});
  EXPECT_EQ(filed(*cached_, "index-y"), std::vector<std::string>{"idx-moving"});
  auto under_y = cached_->ListByIndex(Context::Background(), kConfigMap, "owner", "index-y");
  ASSERT_TRUE(under_y.has_value() && under_y->size() == 1);
  // Finding the name under index-y is not enough: the object handed out must be the updated
  // version, not the cached one.
  EXPECT_EQ((*under_y)[0].object->ResourceVersion(), GetResourceVersion(moved));

  gate_.Set(true);
  EXPECT_TRUE(
      testing::eventually([&] { return filed(*observer_, "index-x") == std::vector<std::string>{"idx-fresh"}; }));
  EXPECT_EQ(filed(*cached_, "index-x"), std::vector<std::string>{"idx-fresh"});
  EXPECT_EQ(filed(*cached_, "index-y"), std::vector<std::string>{"idx-moving"});
}

TEST_F(CachedClientOwnWritesTest, WhatOthersDoToAnOwnCreateShowsOnceTheCacheHasIt) {
  const std::string suite = "others-after-create";
  // The informer has synced before the gate shuts.
  ASSERT_TRUE(testing::eventually([&] { return cached_->ListShared(Context::Background(), kConfigMap).has_value(); }));
  gate_.Set(false);
  Json mine = configMap("contested", suite, {{"step", "mine"}});
  ASSERT_TRUE(cached_->Create(Context::Background(), mine));
  Json theirs = read(*client_, "contested");
  theirs["data"]["step"] = "theirs";
  ASSERT_TRUE(client_->Update(Context::Background(), theirs));
  // Until the watch brings it, the cache knows nothing of their version.
  EXPECT_EQ(GetResourceVersion(read(*cached_, "contested")), GetResourceVersion(mine));

  // Created by this client and deleted by another, all behind the shut gate. The cache has nothing
  // to compare with, so the watch position alone can tell that the object is gone.
  Json ghost = configMap("ghost", suite);
  ASSERT_TRUE(cached_->Create(Context::Background(), ghost));
  ASSERT_TRUE(client_->Delete(Context::Background(), ghost));
  // The watch has not reached the create yet, so having nothing cached does not mean deleted.
  EXPECT_FALSE(read(*cached_, "ghost").is_null());

  gate_.Set(true);
  EXPECT_TRUE(cacheHolds("contested", GetResourceVersion(theirs)));
  EXPECT_EQ(read(*cached_, "contested")["data"]["step"], "theirs");
  // Deleted by another before the cache ever held it: once the watch has passed both, it
  // is gone for this client too.
  EXPECT_TRUE(testing::eventually([&] { return read(*cached_, "ghost").is_null(); }));
  ListOptions of_suite;
  of_suite.label_selector = "suite=" + suite;
  EXPECT_EQ(listed(*cached_, of_suite), std::vector<std::string>{"contested"});
}

// A merge into an object this client created, retried on the server's copy after another
// writer's version made it conflict, while the cache has never held the object: the object
// must not look absent (a pass that cleans by the cache's index would skip it).
TEST_F(CachedClientOwnWritesTest, AnOwnCreateUpdatedOverAnotherWritersVersionStaysVisible) {
  ASSERT_TRUE(cache_->IndexField(kConfigMap, "owner", [](const Json& obj) {
    std::string owner = NestedStringOr(obj, {"data", "owner"});
    return owner.empty() ? std::vector<std::string>{} : std::vector<std::string>{owner};
  }));
  ASSERT_TRUE(testing::eventually([&] { return cached_->ListShared(Context::Background(), kConfigMap).has_value(); }));
  gate_.Set(false);
  Json mine = configMap("rewritten", "rewritten-create", {{"owner", "index-r"}});
  ASSERT_TRUE(cached_->Create(Context::Background(), mine));
  Json theirs = read(*client_, "rewritten");
  theirs["data"]["touched"] = "yes";
  ASSERT_TRUE(client_->Update(Context::Background(), theirs));

  // Still carries the version from the create, which the other writer has since replaced, so the
  // server refuses it with a conflict.
  Json stale = mine;
  stale["data"]["step"] = "merged";
  auto refused = cached_->Update(Context::Background(), stale);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(IsConflict(refused.error()));
  // Read through client_: cached_ would return its own create again, and the retry would conflict
  // once more.
  Json fresh = read(*client_, "rewritten");
  fresh["data"]["step"] = "merged";
  // Replaces the other writer's version, not this client's answer. A plain update chain would
  // start afresh here and show nothing for an uncached object; as the object began with an own
  // create, the new answer must still stand in for its absence.
  ASSERT_TRUE(cached_->Update(Context::Background(), fresh));

  EXPECT_TRUE(read(*observer_, "rewritten").is_null()) << "the watch is held back";
  Json got = read(*cached_, "rewritten");
  ASSERT_FALSE(got.is_null()) << "an object this client created and updated looks absent";
  EXPECT_EQ(GetResourceVersion(got), GetResourceVersion(fresh));
  // The index lookup must find it as well, though the cache has filed nothing under this value.
  EXPECT_EQ(filed(*cached_, "index-r"), std::vector<std::string>{"rewritten"});

  gate_.Set(true);
  EXPECT_TRUE(cacheHolds("rewritten", GetResourceVersion(fresh)));
  EXPECT_EQ(read(*cached_, "rewritten")["data"]["step"], "merged");
}

TEST_F(CachedClientOwnWritesTest, AnObjectRecreatedAfterAnOwnDeleteShowsAsRecreated) {
  const std::string suite = "recreated";
  Json first = configMap("phoenix", suite, {{"life", "first"}});
  ASSERT_TRUE(client_->Create(Context::Background(), first));
  ASSERT_TRUE(cacheHolds("phoenix", GetResourceVersion(first)));

  gate_.Set(false);
  ASSERT_TRUE(cached_->Delete(Context::Background(), read(*cached_, "phoenix")));
  EXPECT_TRUE(read(*cached_, "phoenix").is_null());
  Json second = configMap("phoenix", suite, {{"life", "second"}});
  ASSERT_TRUE(cached_->Create(Context::Background(), second));
  // The UIDs are what tells the two lives apart below, so the test stops here if they are equal.
  ASSERT_NE(GetUID(second), GetUID(first));

  EXPECT_EQ(GetUID(read(*observer_, "phoenix")), GetUID(first)) << "the watch is held back";
  EXPECT_EQ(GetUID(read(*cached_, "phoenix")), GetUID(second));
  ListOptions of_suite;
  of_suite.label_selector = "suite=" + suite;
  auto objects = cached_->ListShared(Context::Background(), kConfigMap, of_suite);
  ASSERT_TRUE(objects.has_value());
  // Exactly one entry: the new object takes the place of the cached first one instead of being
  // listed beside it.
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(GetUID(*(*objects)[0]->Object()), GetUID(second));

  gate_.Set(true);
  EXPECT_TRUE(testing::eventually([&] { return GetUID(read(*observer_, "phoenix")) == GetUID(second); }));
  EXPECT_EQ(GetUID(read(*cached_, "phoenix")), GetUID(second));
}

}  // namespace
}  // namespace kube
