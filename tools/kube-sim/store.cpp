#include "store.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kind_rules.h"
#include "metadata_validation.h"
#include "sim_util.h"

namespace kube::sim {

namespace {

std::optional<std::uint64_t> parseRV(const std::string& s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

ApiError tooLargeRV(std::uint64_t want, std::uint64_t current) {
  ApiError e = MakeStatusError(
      504, "Timeout", fmt::format("Timeout: Too large resource version: {}, current: {}", want, current),
      Json{{"causes", Json::array({Json{{"reason", "ResourceVersionTooLarge"},
                                        {"message", "Too large resource version"}}})},
           {"retryAfterSeconds", 1}});
  e.retryAfterSeconds = 1;
  return e;
}

ApiError badRV(const std::string& rv) {
  return BadRequest(fmt::format("invalid resource version \"{}\"", rv));
}

std::vector<std::string> finalizersOf(const Json& obj) {
  std::vector<std::string> out;
  if (const Json* f = NestedField(obj, {"metadata", "finalizers"}); f && f->is_array()) {
    for (const auto& s : *f) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

bool beingDeleted(const Json& obj) {
  const Json* t = NestedField(obj, {"metadata", "deletionTimestamp"});
  return t != nullptr && !t->is_null();
}

// Whether anything outside metadata (and status, when it is a subresource) differs.
bool specChanged(const Json& a, const Json& b, bool ignoreStatus) {
  for (const auto& [k, v] : a.items()) {
    if (k == "metadata" || k == "apiVersion" || k == "kind" || (ignoreStatus && k == "status")) continue;
    auto it = b.find(k);
    if (it == b.end() || !DeepEqual(v, *it)) return true;
  }
  for (const auto& [k, v] : b.items()) {
    if (k == "metadata" || k == "apiVersion" || k == "kind" || (ignoreStatus && k == "status")) continue;
    if (!a.contains(k)) return true;
  }
  return false;
}

std::vector<std::string> ownerUIDs(const Json& obj) {
  std::vector<std::string> out;
  if (const Json* refs = NestedField(obj, {"metadata", "ownerReferences"}); refs && refs->is_array()) {
    for (const auto& r : *refs) {
      if (r.is_object() && r.contains("uid") && r["uid"].is_string()) out.push_back(r["uid"].get<std::string>());
    }
  }
  return out;
}

}  // namespace

ObjectPtr MakeStored(Json obj) {
  auto o = std::make_shared<StoredObject>();
  o->name = GetName(obj);
  o->ns = GetNamespace(obj);
  o->uid = GetUID(obj);
  o->labels = GetLabels(obj);
  o->rv = parseRV(GetResourceVersion(obj)).value_or(0);
  o->text = DumpJson(obj);
  o->obj = std::move(obj);
  return o;
}

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::Added: return "ADDED";
    case EventType::Modified: return "MODIFIED";
    case EventType::Deleted: return "DELETED";
  }
  return "";
}

std::string WatchLine(std::string_view type, const std::string& objectText) {
  std::string line;
  line.reserve(objectText.size() + 32);
  line += "{\"type\":\"";
  line += type;
  line += "\",\"object\":";
  line += objectText;
  line += "}\n";
  return line;
}

std::string RenderAt(const StoredObject& o, const std::string& apiVersion) {
  if (o.obj.value("apiVersion", "") == apiVersion) return o.text;
  Json copy = o.obj;
  copy["apiVersion"] = apiVersion;
  return DumpJson(copy);
}

// ---- Watcher ----

Watcher::Watcher(std::string storageKey, std::string apiVersion, std::string kind, Selectors selectors,
                 bool bookmarks)
    : storageKey_(std::move(storageKey)),
      apiVersion_(std::move(apiVersion)),
      kind_(std::move(kind)),
      selectors_(std::move(selectors)),
      bookmarks_(bookmarks) {}

std::vector<std::string> Watcher::Take(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [&] { return !lines_.empty() || closed_; });
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}

bool Watcher::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Watcher::push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
}

// ---- Store ----

Store::Store(std::size_t historyLimit) : historyLimit_(std::max<std::size_t>(historyLimit, 1)) {}

ObjectPtr Store::lookup(const std::string& storageKey, const std::string& key) const {
  auto b = buckets_.find(storageKey);
  if (b == buckets_.end()) return nullptr;
  auto it = b->second.objects.find(key);
  return it == b->second.objects.end() ? nullptr : it->second;
}

ApiResult<ObjectPtr> Store::Get(const ResourceType& rt, const std::string& ns, const std::string& name) const {
  std::shared_lock lock(mu_);
  auto o = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!o) return Refuse(NotFound(rt.GR(), name));
  return o;
}

ApiResult<ListPage> Store::List(const ResourceType& rt, const ListQuery& query) const {
  std::shared_lock lock(mu_);
  ListPage page;
  page.rv = rv_;
  if (!query.resourceVersion.empty() && query.resourceVersion != "0") {
    auto want = parseRV(query.resourceVersion);
    if (!want) return Refuse(badRV(query.resourceVersion));
    if (*want > rv_) return Refuse(tooLargeRV(*want, rv_));
    if (query.resourceVersionMatch == "Exact" && *want < compactedRV_) {
      return Refuse(Expired(fmt::format("too old resource version: {} ({})", *want, compactedRV_)));
    }
  }
  std::string start;
  if (!query.continueToken.empty()) {
    auto raw = Base64UrlDecode(query.continueToken);
    auto token = raw ? ParseJson(*raw) : Result<Json>(Fail("bad"));
    if (!token || !token->is_object() || !(*token)["rv"].is_number_integer() || !(*token)["start"].is_string()) {
      return Refuse(BadRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)"));
    }
    auto tokenRV = (*token)["rv"].get<std::uint64_t>();
    if (tokenRV < compactedRV_) {
      return Refuse(Expired(
          "The provided continue parameter is too old to display a consistent list result. You can start a new list "
          "without the continue parameter."));
    }
    start = (*token)["start"].get<std::string>();
    page.rv = tokenRV;
  }
  auto b = buckets_.find(rt.StorageKey());
  if (b == buckets_.end()) return page;
  const auto& objects = b->second.objects;
  const std::string& ns = query.selectors.ns;
  std::string prefix = rt.namespaced && !ns.empty() ? ns + "/" : "";
  auto it = objects.lower_bound(std::max(start, prefix));
  bool plain = query.selectors.labels.Empty() && query.selectors.fields.Empty();
  for (; it != objects.end(); ++it) {
    if (!prefix.empty() && it->first.compare(0, prefix.size(), prefix) != 0) break;
    const StoredObject& o = *it->second;
    if (!query.selectors.Matches(o)) continue;
    if (query.limit > 0 && static_cast<std::int64_t>(page.items.size()) == query.limit) {
      const std::string& last = page.items.back()->ns.empty() || !rt.namespaced
                                    ? page.items.back()->name
                                    : page.items.back()->ns + "/" + page.items.back()->name;
      Json token = {{"v", "meta.k8s.io/v1"}, {"rv", page.rv}, {"start", last + std::string(1, '\0')}};
      page.continueToken = Base64UrlEncode(DumpJson(token));
      if (plain) {
        std::int64_t remaining = 0;
        for (auto r = it; r != objects.end(); ++r) {
          if (!prefix.empty() && r->first.compare(0, prefix.size(), prefix) != 0) break;
          ++remaining;
        }
        page.remaining = remaining;
      }
      break;
    }
    page.items.push_back(it->second);
  }
  return page;
}

ApiStatus Store::checkNamespace(const ResourceType& rt, const std::string& ns, const std::string& name) const {
  if (!rt.namespaced) return {};
  auto nsObj = lookup("/namespaces", ns);
  if (!nsObj) return Refuse(NotFound({"", "namespaces"}, ns));
  if (beingDeleted(nsObj->obj)) {
    return Refuse(Forbidden(rt.GR(), name,
                            fmt::format("unable to create new content in namespace {} because it is being terminated", ns),
                            {{"NamespaceTerminating", fmt::format("namespace {} is being terminated", ns),
                              "metadata.namespace"}}));
  }
  return {};
}

ApiResult<WriteResult> Store::Create(const ResourceType& rt, const std::string& ns, Json body, bool dryRun) {
  std::unique_lock lock(mu_);
  return createLocked(rt, ns, std::move(body), dryRun);
}

ApiResult<WriteResult> Store::createLocked(const ResourceType& rt, const std::string& ns, Json body, bool dryRun) {
  if (!body.is_object()) return Refuse(BadRequest("the body of the request must be a JSON object"));
  if (!body.contains("metadata") || !body["metadata"].is_object()) body["metadata"] = Json::object();
  Json& meta = body["metadata"];
  body["apiVersion"] = rt.StorageAPIVersion();
  body["kind"] = rt.kind;
  std::string bodyNs = meta.value("namespace", "");
  if (rt.namespaced) {
    if (!bodyNs.empty() && bodyNs != ns) {
      return Refuse(BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = meta.value("name", "");
  if (name.empty()) {
    std::string gen = meta.value("generateName", "");
    if (gen.empty()) {
      return Refuse(Invalid(rt.group, rt.kind, "",
                            {FieldRequired("metadata.name", "name or generateName is required")}));
    }
    name = gen + RandomSuffix(5);
    meta["name"] = name;
  }
  if (auto causes = ValidateObjectMeta(rt, meta); !causes.empty()) {
    return Refuse(Invalid(rt.group, rt.kind, name, causes));
  }
  if (auto s = checkNamespace(rt, ns, name); !s) return Refuse(s.error());
  std::string key = objectKey(rt.namespaced ? ns : "", name);
  if (auto existing = lookup(rt.StorageKey(), key)) {
    return Refuse(AlreadyExists(rt.GR(), name, beingDeleted(existing->obj)));
  }
  meta["uid"] = NewUID();
  meta["creationTimestamp"] = NowTime();
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta.erase("resourceVersion");
  meta.erase("managedFields");
  meta.erase("selfLink");
  if (rt.tracksGeneration) {
    meta["generation"] = 1;
  } else {
    meta.erase("generation");
  }
  if (rt.custom && rt.hasStatus) body.erase("status");
  if (auto s = PrepareCreate(rt, body); !s) return Refuse(s.error());
  if (dryRun) return WriteResult{MakeStored(std::move(body)), true};
  return WriteResult{commit(rt, EventType::Added, std::move(body), nullptr), true};
}

ApiResult<WriteResult> Store::Update(const ResourceType& rt, const std::string& ns, const std::string& name,
                                     Json body, Subresource sub, bool dryRun) {
  std::unique_lock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  return updateLocked(rt, ns, name, std::move(body), sub, dryRun, current);
}

ApiResult<WriteResult> Store::Patch(const ResourceType& rt, const std::string& ns, const std::string& name,
                                    const PatchFn& patch, Subresource sub, bool dryRun) {
  std::unique_lock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!current) return Refuse(NotFound(rt.GR(), name));
  auto patched = patch(current->obj);
  if (!patched) return Refuse(patched.error());
  Json body = std::move(*patched);
  // A patch is unconditional unless it names a resourceVersion itself.
  if (body.is_object() && body.contains("metadata") && body["metadata"].is_object() &&
      !body["metadata"].contains("resourceVersion")) {
    body["metadata"]["resourceVersion"] = std::to_string(current->rv);
  }
  return updateLocked(rt, ns, name, std::move(body), sub, dryRun, current);
}

ApiResult<WriteResult> Store::updateLocked(const ResourceType& rt, const std::string& ns, const std::string& name,
                                           Json body, Subresource sub, bool dryRun, const ObjectPtr& current) {
  if (!body.is_object()) return Refuse(BadRequest("the body of the request must be a JSON object"));
  if (!body.contains("metadata") || !body["metadata"].is_object()) body["metadata"] = Json::object();
  Json& meta = body["metadata"];
  std::string bodyName = meta.value("name", "");
  if (!bodyName.empty() && bodyName != name) {
    return Refuse(BadRequest(
        fmt::format("the name of the object ({}) does not match the name on the URL ({})", bodyName, name)));
  }
  meta["name"] = name;
  if (rt.namespaced) {
    std::string bodyNs = meta.value("namespace", "");
    if (!bodyNs.empty() && bodyNs != ns) {
      return Refuse(BadRequest("the namespace of the provided object does not match the namespace sent on the request"));
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  if (!current) {
    if (sub != Subresource::Main || !rt.createOnUpdate) return Refuse(NotFound(rt.GR(), name));
    meta.erase("resourceVersion");
    return createLocked(rt, ns, std::move(body), dryRun);
  }
  std::string bodyRV = meta.value("resourceVersion", "");
  if (bodyRV.empty()) {
    if (!rt.unconditionalUpdate) {
      return Refuse(Invalid(rt.group, rt.plural, name,
                            {FieldInvalid("metadata.resourceVersion", "0x0", "must be specified for an update")}));
    }
  } else if (bodyRV != std::to_string(current->rv)) {
    return Refuse(ConflictModified(rt.GR(), name));
  }

  const Json& old = current->obj;
  Json next;
  if (sub == Subresource::Status) {
    next = old;
    if (body.contains("status")) {
      next["status"] = body["status"];
    } else {
      next.erase("status");
    }
  } else if (sub == Subresource::Finalize) {
    next = old;
    if (const Json* f = NestedField(body, {"spec", "finalizers"})) {
      next["spec"]["finalizers"] = *f;
    } else if (next.contains("spec")) {
      next["spec"].erase("finalizers");
    }
  } else {
    next = std::move(body);
    next["apiVersion"] = rt.StorageAPIVersion();
    next["kind"] = rt.kind;
    Json& nm = next["metadata"];
    const Json& om = old["metadata"];
    for (const char* kept : {"uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds",
                             "generation"}) {
      if (om.contains(kept)) {
        nm[kept] = om[kept];
      } else {
        nm.erase(kept);
      }
    }
    nm.erase("managedFields");
    nm.erase("selfLink");
    if (rt.hasStatus) {
      if (old.contains("status")) {
        next["status"] = old["status"];
      } else {
        next.erase("status");
      }
    }
    if (beingDeleted(old)) {
      auto before = finalizersOf(old);
      std::vector<std::string> added;
      for (const auto& f : finalizersOf(next)) {
        if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
      }
      if (!added.empty()) {
        std::string list;
        for (const auto& f : added) list += (list.empty() ? "\"" : ", \"") + f + "\"";
        return Refuse(Invalid(rt.group, rt.kind, name,
                              {FieldForbidden("metadata.finalizers",
                                              "no new finalizers can be added if the object is being deleted, "
                                              "found new finalizers []string{" + list + "}")}));
      }
    }
  }
  if (sub == Subresource::Main) {
    if (auto causes = ValidateObjectMeta(rt, next["metadata"]); !causes.empty()) {
      return Refuse(Invalid(rt.group, rt.kind, name, causes));
    }
  }
  if (auto s = PrepareUpdate(rt, next, old, sub != Subresource::Main); !s) return Refuse(s.error());
  if (rt.tracksGeneration && sub == Subresource::Main && specChanged(next, old, rt.hasStatus)) {
    next["metadata"]["generation"] = old["metadata"].value("generation", std::int64_t{0}) + 1;
  }
  next["metadata"]["resourceVersion"] = std::to_string(current->rv);
  if (DumpJson(next) == current->text) return WriteResult{current, false};
  if (dryRun) return WriteResult{MakeStored(std::move(next)), false};
  if (beingDeleted(next) && finalizersOf(next).empty() && !HasKindFinalizers(rt, next)) {
    auto last = MakeStored(std::move(next));
    return WriteResult{removeLocked(rt, last), false};
  }
  return WriteResult{commit(rt, EventType::Modified, std::move(next), current), false};
}

ApiResult<DeleteResult> Store::Delete(const ResourceType& rt, const std::string& ns, const std::string& name,
                                      const DeleteOptions& options) {
  std::unique_lock lock(mu_);
  auto current = lookup(rt.StorageKey(), objectKey(rt.namespaced ? ns : "", name));
  if (!current) return Refuse(NotFound(rt.GR(), name));
  if (options.preconditionUID && *options.preconditionUID != current->uid) {
    return Refuse(Conflict(rt.GR(), name,
                           fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                                       *options.preconditionUID, current->uid)));
  }
  if (options.preconditionRV && *options.preconditionRV != std::to_string(current->rv)) {
    return Refuse(Conflict(rt.GR(), name,
                           fmt::format("Precondition failed: ResourceVersion in precondition: {}, ResourceVersion "
                                       "in object meta: {}",
                                       *options.preconditionRV, current->rv)));
  }
  Json next = current->obj;
  auto fins = finalizersOf(next);
  auto setFinalizer = [&](const std::string& f, bool on) {
    bool has = std::find(fins.begin(), fins.end(), f) != fins.end();
    if (on && !has) fins.push_back(f);
    if (!on && has) std::erase(fins, f);
  };
  if (options.propagationPolicy == "Orphan") {
    setFinalizer("orphan", true);
    setFinalizer("foregroundDeletion", false);
  } else if (options.propagationPolicy == "Foreground") {
    setFinalizer("foregroundDeletion", true);
    setFinalizer("orphan", false);
  }
  if (fins.empty()) {
    next["metadata"].erase("finalizers");
  } else {
    next["metadata"]["finalizers"] = fins;
  }
  if (!fins.empty() || HasKindFinalizers(rt, next)) {
    if (!beingDeleted(next)) {
      next["metadata"]["deletionTimestamp"] = NowTime();
      next["metadata"]["deletionGracePeriodSeconds"] = 0;
      if (rt.tracksGeneration && next["metadata"].value("generation", std::int64_t{0}) > 0) {
        next["metadata"]["generation"] = next["metadata"].value("generation", std::int64_t{0}) + 1;
      }
      MarkDeleting(rt, next);
    }
    if (options.dryRun) return DeleteResult{MakeStored(std::move(next)), false};
    if (DumpJson(next) == current->text) return DeleteResult{current, false};
    return DeleteResult{commit(rt, EventType::Modified, std::move(next), current), false};
  }
  if (options.dryRun) return DeleteResult{current, true};
  return DeleteResult{removeLocked(rt, current), true};
}

ObjectPtr Store::commit(const ResourceType& rt, EventType type, Json obj, ObjectPtr previous) {
  ++rv_;
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  auto stored = MakeStored(std::move(obj));
  std::string key = objectKey(stored->ns, stored->name);
  buckets_[rt.StorageKey()].objects[key] = stored;
  indexOwners(rt.StorageKey(), previous, stored);
  record(StoreEvent{type, rv_, rt.StorageKey(), stored, std::move(previous)});
  return stored;
}

ObjectPtr Store::removeLocked(const ResourceType& rt, const ObjectPtr& last) {
  ++rv_;
  Json obj = last->obj;
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  auto gone = MakeStored(std::move(obj));
  std::string key = objectKey(gone->ns, gone->name);
  auto& bucket = buckets_[rt.StorageKey()];
  auto it = bucket.objects.find(key);
  ObjectPtr previous = it != bucket.objects.end() ? it->second : last;
  if (it != bucket.objects.end()) bucket.objects.erase(it);
  indexOwners(rt.StorageKey(), previous, nullptr);
  record(StoreEvent{EventType::Deleted, rv_, rt.StorageKey(), gone, previous});
  return gone;
}

void Store::indexOwners(const std::string& storageKey, const ObjectPtr& before, const ObjectPtr& after) {
  if (before) {
    std::pair<std::string, std::string> ref{storageKey, objectKey(before->ns, before->name)};
    for (const auto& uid : ownerUIDs(before->obj)) {
      auto it = ownerIndex_.find(uid);
      if (it == ownerIndex_.end()) continue;
      it->second.erase(ref);
      if (it->second.empty()) ownerIndex_.erase(it);
    }
    uidIndex_.erase(before->uid);
  }
  if (after) {
    std::pair<std::string, std::string> ref{storageKey, objectKey(after->ns, after->name)};
    for (const auto& uid : ownerUIDs(after->obj)) ownerIndex_[uid].insert(ref);
    uidIndex_[after->uid] = ref;
  }
}

void Store::record(StoreEvent event) {
  dispatch(event);
  for (const auto& l : listeners_) l(event);
  history_.push_back(std::move(event));
  while (history_.size() > historyLimit_) {
    compactedRV_ = history_.front().rv;
    history_.pop_front();
  }
}

void Store::dispatch(const StoreEvent& event) {
  auto it = watchers_.find(event.storageKey);
  if (it == watchers_.end()) return;
  std::map<std::pair<std::string_view, std::string>, std::string> lines;  // (type, apiVersion) -> line
  auto lineFor = [&](std::string_view type, const StoredObject& o, const std::string& apiVersion) {
    auto key = std::pair{type, apiVersion};
    auto l = lines.find(key);
    if (l == lines.end()) l = lines.emplace(key, WatchLine(type, RenderAt(o, apiVersion))).first;
    return l->second;
  };
  std::erase_if(it->second, [](const WatcherPtr& w) { return w->Closed(); });
  for (const auto& w : it->second) {
    const Selectors& sel = w->Filter();
    bool now = event.type != EventType::Deleted && sel.Matches(*event.object);
    bool before = event.previous && sel.Matches(*event.previous);
    if (event.type == EventType::Deleted) {
      if (before) w->push(lineFor("DELETED", *event.object, w->APIVersion()));
    } else if (now && before) {
      w->push(lineFor("MODIFIED", *event.object, w->APIVersion()));
    } else if (now) {
      w->push(lineFor("ADDED", *event.object, w->APIVersion()));
    } else if (before) {
      // Stopped matching: the previous content at the event's version.
      Json gone = event.previous->obj;
      gone["metadata"]["resourceVersion"] = std::to_string(event.rv);
      gone["apiVersion"] = w->APIVersion();
      w->push(WatchLine("DELETED", DumpJson(gone)));
    }
  }
}

ApiResult<WatcherPtr> Store::Watch(const ResourceType& rt, const WatchQuery& query) {
  std::unique_lock lock(mu_);
  auto watcher = std::make_shared<Watcher>(rt.StorageKey(), rt.APIVersion(), rt.kind, query.selectors,
                                           query.allowBookmarks);
  const std::string& rvText = query.resourceVersion;
  std::optional<std::uint64_t> from;
  if (!rvText.empty() && rvText != "0") {
    from = parseRV(rvText);
    if (!from) return Refuse(badRV(rvText));
    if (*from > rv_) return Refuse(tooLargeRV(*from, rv_));
  }
  bool initial = query.sendInitialEvents.has_value() ? *query.sendInitialEvents : !from.has_value();
  if (initial) {
    if (auto b = buckets_.find(rt.StorageKey()); b != buckets_.end()) {
      for (const auto& [key, o] : b->second.objects) {
        if (query.selectors.Matches(*o)) watcher->push(WatchLine("ADDED", RenderAt(*o, rt.APIVersion())));
      }
    }
    if (query.sendInitialEvents.value_or(false) && query.allowBookmarks) {
      Json bookmark = {{"kind", rt.kind},
                       {"apiVersion", rt.APIVersion()},
                       {"metadata",
                        {{"resourceVersion", std::to_string(rv_)},
                         {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
      watcher->push(WatchLine("BOOKMARK", DumpJson(bookmark)));
    }
  } else if (from) {
    if (*from < compactedRV_) {
      Json status = MakeStatusError(410, "Expired",
                                    fmt::format("too old resource version: {} ({})", *from, compactedRV_))
                        .status;
      watcher->push(WatchLine("ERROR", DumpJson(status)));
      watcher->Close();
      return watcher;
    }
    // Replay what the watcher missed, through the same filter as live events.
    watchers_[rt.StorageKey()];  // keep dispatch's map entry shape
    std::vector<WatcherPtr> only{watcher};
    auto saved = std::exchange(watchers_[rt.StorageKey()], only);
    for (const auto& e : history_) {
      if (e.rv > *from && e.storageKey == rt.StorageKey()) dispatch(e);
    }
    watchers_[rt.StorageKey()] = std::move(saved);
  }
  watchers_[rt.StorageKey()].push_back(watcher);
  return watcher;
}

void Store::Bookmark(const WatcherPtr& watcher) {
  std::shared_lock lock(mu_);
  Json bookmark = {{"kind", watcher->Kind()},
                   {"apiVersion", watcher->APIVersion()},
                   {"metadata", {{"resourceVersion", std::to_string(rv_)}}}};
  watcher->push(WatchLine("BOOKMARK", DumpJson(bookmark)));
}

void Store::StopWatch(const WatcherPtr& watcher) {
  watcher->Close();
  std::unique_lock lock(mu_);
  auto it = watchers_.find(watcher->StorageKey());
  if (it != watchers_.end()) std::erase(it->second, watcher);
}

std::uint64_t Store::CurrentRV() const {
  std::shared_lock lock(mu_);
  return rv_;
}

void Store::ForgetHistory() {
  std::unique_lock lock(mu_);
  history_.clear();
  compactedRV_ = rv_;
}

void Store::CloseAllWatches() {
  std::unique_lock lock(mu_);
  for (auto& [key, ws] : watchers_) {
    for (const auto& w : ws) w->Close();
    ws.clear();
  }
}

std::size_t Store::OpenWatchCount() const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, ws] : watchers_) {
    n += static_cast<std::size_t>(std::count_if(ws.begin(), ws.end(), [](const auto& w) { return !w->Closed(); }));
  }
  return n;
}

void Store::Subscribe(Listener listener) {
  std::unique_lock lock(mu_);
  listeners_.push_back(std::move(listener));
}

std::vector<ObjectPtr> Store::ListStorage(const std::string& storageKey, const std::string& ns) const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
  auto b = buckets_.find(storageKey);
  if (b == buckets_.end()) return out;
  for (const auto& [key, o] : b->second.objects) {
    if (ns.empty() || o->ns == ns) out.push_back(o);
  }
  return out;
}

std::vector<std::pair<std::string, ObjectPtr>> Store::Dependents(const std::string& uid) const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, ObjectPtr>> out;
  auto it = ownerIndex_.find(uid);
  if (it == ownerIndex_.end()) return out;
  for (const auto& [storageKey, key] : it->second) {
    if (auto o = lookup(storageKey, key)) out.emplace_back(storageKey, o);
  }
  return out;
}

ObjectPtr Store::FindUID(const std::string& uid) const {
  std::shared_lock lock(mu_);
  auto it = uidIndex_.find(uid);
  if (it == uidIndex_.end()) return nullptr;
  return lookup(it->second.first, it->second.second);
}

std::optional<std::string> Store::StorageKeyOfUID(const std::string& uid) const {
  std::shared_lock lock(mu_);
  auto it = uidIndex_.find(uid);
  if (it == uidIndex_.end()) return std::nullopt;
  return it->second.first;
}

bool Store::NamespaceEmpty(const std::string& ns) const {
  std::shared_lock lock(mu_);
  for (const auto& [storageKey, bucket] : buckets_) {
    if (storageKey == "/namespaces") continue;
    auto it = bucket.objects.lower_bound(ns + "/");
    if (it != bucket.objects.end() && it->first.compare(0, ns.size() + 1, ns + "/") == 0) return false;
  }
  return true;
}

void Store::DropStorage(const std::string& storageKey) {
  std::unique_lock lock(mu_);
  auto b = buckets_.find(storageKey);
  if (b != buckets_.end()) {
    for (const auto& [key, o] : b->second.objects) indexOwners(storageKey, o, nullptr);
    buckets_.erase(b);
  }
  if (auto w = watchers_.find(storageKey); w != watchers_.end()) {
    for (const auto& x : w->second) x->Close();
    watchers_.erase(w);
  }
}

}  // namespace kube::sim
