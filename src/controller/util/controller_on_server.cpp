#include "controller/util/controller_on_server.h"

#include <fmt/format.h>

#include "apis/domain.h"
#include "kube/client/controller_reference.h"
#include "kube/client/get_by_list.h"

namespace rulewarden::util {

kube::Status ConfirmControllerOnServer(const kube::Context& ctx, kube::Client& client, const kube::Json& obj) {
  const kube::Json* controller = kube::ControllerOf(obj);
  if (controller == nullptr) return {};
  auto gv = kube::ParseGroupVersion(kube::NestedStringOr(*controller, {"apiVersion"}));
  if (!gv || gv->group != apis::kIntentsGroup) return {};
  const std::string kind = kube::NestedStringOr(*controller, {"kind"});
  const std::string name = kube::NestedStringOr(*controller, {"name"});
  const std::string uid = kube::NestedStringOr(*controller, {"uid"});
  kube::Json owner = kube::Json::object();
  kube::SetGVK(owner, {gv->group, gv->version, kind});
  if (auto got = kube::GetByList(ctx, client.APIReader(), {"", name}, owner); !got) {
    if (!kube::IsNotFound(got.error())) {
      return kube::Fail(kube::Wrap(std::move(got).error(), "reading the controlling " + kind));
    }
  } else if (uid.empty() || kube::GetUID(owner) == uid) {
    return {};
  }
  return kube::Fail(
      kube::Error(fmt::format("the controlling {} {} ({}) is gone", kind, name, uid), kube::ErrorKind::NotFound)
          .WithReason("NotFound"));
}

}  // namespace rulewarden::util
