#include "requestid/requestid.h"

#include "apis/domain.h"

namespace rulewarden::requestid {

namespace {
// Only this file knows the key, so only Add and Extract reach the value.
constexpr char kContextKey[] = "requestId";
}  // namespace

kube::Context Add(const kube::Context& ctx, std::string id) { return kube::WithValue(ctx, kContextKey, std::move(id)); }

std::string Extract(const kube::Context& ctx) {
  const std::string* id = ctx.Value<std::string>(kContextKey);
  return id == nullptr ? std::string() : *id;
}

std::string Of(const kube::ObjectMeta& intent) {
  auto it = intent.annotations.find(apis::APIDomainKey("request-id"));
  return it == intent.annotations.end() ? std::string() : it->second;
}

}  // namespace rulewarden::requestid
