#pragma once

#include <memory>

#include "kube/client/client.h"
#include "kube/client/rest_client.h"
#include "kube/client/rest_mapper.h"

namespace kube {

// A client that sends every call straight to the API server.
class DirectClient : public Client {
 public:
  DirectClient(std::shared_ptr<RestClient> rest, std::shared_ptr<RESTMapper> mapper)
      : rest_(std::move(rest)), mapper_(std::move(mapper)) {}

  Status Get(const Context& ctx, const ObjectKey& key, Json& obj) override;
  Status List(const Context& ctx, Json& list, const ListOptions& options = {}) override;
  Status Create(const Context& ctx, Json& obj, const CreateOptions& options = {}) override;
  Status Update(const Context& ctx, Json& obj, const UpdateOptions& options = {}) override;
  Status Patch(const Context& ctx, Json& obj, const RawPatch& patch, const PatchOptions& options = {}) override;
  Status Delete(const Context& ctx, const Json& obj, const DeleteOptions& options = {}) override;
  Status UpdateStatus(const Context& ctx, Json& obj, const UpdateOptions& options = {}) override;
  Status PatchStatus(const Context& ctx, Json& obj, const RawPatch& patch, const PatchOptions& options = {}) override;
  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionKind& gvk,
                                             const WatchOptions& options = {}) override;
  RESTMapper& Mapper() override { return *mapper_; }

  const std::shared_ptr<RestClient>& Rest() const { return rest_; }

 private:
  // A request on obj itself, at its kind's path; a verb (for the error text) means the call
  // acts on one named object.
  Result<RestRequest> requestFor(const Context& ctx, const Json& obj, const char* method, const char* verb,
                                 const std::string& subresource);
  Status put(const Context& ctx, Json& obj, const UpdateOptions& options, const std::string& subresource);
  Status patch(const Context& ctx, Json& obj, const RawPatch& patch, const PatchOptions& options,
               const std::string& subresource);

  std::shared_ptr<RestClient> rest_;
  std::shared_ptr<RESTMapper> mapper_;
};

// A direct client for the settings, with a lazily discovering REST mapper.
Result<std::shared_ptr<DirectClient>> NewDirectClient(const RestConfig& config);

}  // namespace kube
