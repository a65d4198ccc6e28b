#include "admin_state.h"

#include "sim_util.h"

namespace kube::sim {

namespace {
constexpr std::size_t kLogLimit = 10000;
}

std::string CountKey(const RequestInfo& info) {
  std::string key = info.verb;
  if (!info.resource.empty()) {
    key += " " + info.resource;
    if (!info.group.empty()) key += "." + info.group;
    if (!info.subresource.empty()) key += "/" + info.subresource;
  }
  return key;
}

bool Fault::Matches(const RequestInfo& info) const {
  auto eq = [](const std::string& want, const std::string& have) { return want.empty() || want == have; };
  std::string g = group == "core" ? "" : group;
  return eq(verb, info.verb) && (group.empty() || g == info.group) && eq(resource, info.resource) &&
         eq(ns, info.ns) && eq(name, info.name) && eq(subresource, info.subresource);
}

void AdminState::Count(const RequestInfo& info) {
  std::lock_guard lock(mu_);
  if (info.isResource) ++counts_[CountKey(info)];
}

void AdminState::Log(const RequestInfo& info, const std::string& method, const std::string& path,
                     const std::string& query, const std::string& user_agent, int code, const std::string& user) {
  std::lock_guard lock(mu_);
  Json entry = {{"time", NowTime()}, {"method", method}, {"path", path}, {"verb", info.verb}, {"code", code}};
  if (!query.empty()) entry["query"] = query;
  if (!user_agent.empty()) entry["userAgent"] = user_agent;
  if (!user.empty()) entry["user"] = user;
  if (info.isResource) {
    entry["resource"] = info.resource;
    entry["group"] = info.group;
    entry["version"] = info.version;
    if (!info.ns.empty()) entry["namespace"] = info.ns;
    if (!info.name.empty()) entry["name"] = info.name;
    if (!info.subresource.empty()) entry["subresource"] = info.subresource;
  }
  log_.push_back(std::move(entry));
  if (log_.size() > kLogLimit) log_.pop_front();
}

std::optional<Fault> AdminState::TakeFault(const RequestInfo& info) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->Matches(info)) continue;
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

std::chrono::milliseconds AdminState::Latency(const RequestInfo& info) const {
  std::lock_guard lock(mu_);
  std::chrono::milliseconds total{0};
  for (const auto& l : latencies_) {
    if ((l.verb.empty() || l.verb == info.verb) && (l.resource.empty() || l.resource == info.resource)) {
      total += l.delay;
    }
  }
  return total;
}

Json AdminState::Counts() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  for (const auto& [k, v] : counts_) out[k] = v;
  return out;
}

Json AdminState::Log() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& e : log_) out.push_back(e);
  return out;
}

Json AdminState::Faults() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& f : faults_) {
    Json j = {{"verb", f.verb}, {"group", f.group}, {"resource", f.resource}, {"namespace", f.ns},
              {"name", f.name}, {"subresource", f.subresource}, {"count", f.count}, {"code", f.code}};
    if (f.retryAfterSeconds) j["retryAfterSeconds"] = *f.retryAfterSeconds;
    out.push_back(std::move(j));
  }
  return out;
}

void AdminState::Reset() {
  std::lock_guard lock(mu_);
  counts_.clear();
  log_.clear();
}

void AdminState::AddFault(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void AdminState::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  latencies_.clear();
}

void AdminState::SetLatency(std::chrono::milliseconds latency, std::string verb, std::string resource) {
  std::lock_guard lock(mu_);
  std::erase_if(latencies_, [&](const LatencyRule& l) { return l.verb == verb && l.resource == resource; });
  if (latency.count() > 0) latencies_.push_back({latency, std::move(verb), std::move(resource)});
}

}  // namespace kube::sim
