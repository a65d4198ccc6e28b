#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kube/core/json.h"

namespace kube::sim {

// A refusal in the shape the API server sends: the HTTP code and the Status body.
struct ApiError {
  int code = 500;
  Json status;
  std::optional<int> retryAfterSeconds;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;
using ApiStatus = ApiResult<void>;

inline std::unexpected<ApiError> Refuse(ApiError e) { return std::unexpected<ApiError>(std::move(e)); }

// The resource a refusal names: its plural and group, as in Status details.
struct GroupResource {
  std::string group;
  std::string resource;
  // "plural" for the core group, "plural.group" otherwise.
  std::string String() const { return group.empty() ? resource : resource + "." + group; }
};

// A field-level cause of an Invalid or Forbidden refusal.
struct FieldCause {
  std::string reason;  // e.g. FieldValueInvalid, FieldValueForbidden
  std::string message;
  std::string field;
};

ApiError MakeStatusError(int code, std::string reason, std::string message, Json details = nullptr);
ApiError NotFound(const GroupResource& gr, const std::string& name);
ApiError AlreadyExists(const GroupResource& gr, const std::string& name, bool beingDeleted);
ApiError Conflict(const GroupResource& gr, const std::string& name, const std::string& why);
ApiError ConflictModified(const GroupResource& gr, const std::string& name);
// 422 with "<qualifiedKind> "<name>" is invalid: <field>: <message>; ..." and causes.
ApiError Invalid(const std::string& group, const std::string& kind, const std::string& name,
                 const std::vector<FieldCause>& causes);
ApiError Forbidden(const GroupResource& gr, const std::string& name, const std::string& why,
                   std::vector<FieldCause> causes = {});
ApiError BadRequest(std::string message);
ApiError MethodNotAllowed(std::string message);
ApiError UnsupportedMediaType(std::string message);
ApiError Gone(std::string message);
ApiError Expired(std::string message);
ApiError Unauthorized();
ApiError PathNotFound();
ApiError Internal(std::string message);

// "Invalid value: <value>: <detail>" and friends, as field.Error renders them.
FieldCause FieldInvalid(std::string field, const std::string& renderedValue, std::string detail);
FieldCause FieldForbidden(std::string field, std::string detail);
FieldCause FieldRequired(std::string field, std::string detail);
FieldCause FieldNotSupported(std::string field, const std::string& value, const std::vector<std::string>& supported);

// The Status body of a successful delete.
Json SuccessStatus(const GroupResource& gr, const std::string& name, const std::string& uid);

}  // namespace kube::sim
