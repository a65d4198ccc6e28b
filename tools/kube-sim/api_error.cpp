/*
 * Builds the Status bodies and HTTP codes with which the simulator refuses requests, plus the
 * Status of a successful delete. The refusals here go through MakeStatusError, which fixes the
 * common layout, while the small helpers for details and causes keep the nested parts uniform.
 * Callers collect FieldCause values from the Field functions and pass them to Invalid or
 * Forbidden, which place them both in the details and, for Invalid, in the message text. Nothing
 * is kept between calls.
 */
#include "api_error.h"

#include <fmt/format.h>

namespace kube::sim {

ApiError MakeStatusError(int code, std::string reason, std::string message, Json details) {
  Json status = {{"kind", "Status"},
                 {"apiVersion", "v1"},
                 {"metadata", Json::object()},
                 {"status", "Failure"},
                 {"message", std::move(message)}};
  // An empty reason or null details leaves the key out altogether. An empty object is not null, so
  // a caller passing Json::object() still gets "details": {} in the body.
  if (!reason.empty()) status["reason"] = std::move(reason);
  if (!details.is_null()) status["details"] = std::move(details);
  status["code"] = code;
  // The retry delay starts unset; a caller that wants one assigns it on the returned error.
  return ApiError{code, std::move(status), std::nullopt};
}

namespace {

// "kind" here holds the plural resource, not the Kind: a core pod named web gives {"name": "web",
// "kind": "pods"}, with no group key.
Json details(const GroupResource& gr, const std::string& name) {
  Json d = Json::object();
  if (!name.empty()) d["name"] = name;
  if (!gr.group.empty()) d["group"] = gr.group;
  d["kind"] = gr.resource;
  return d;
}

Json causesJson(const std::vector<FieldCause>& causes) {
  Json out = Json::array();
  for (const auto& c : causes) {
    Json j = {{"reason", c.reason}, {"message", c.message}};
    if (!c.field.empty()) j["field"] = c.field;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

ApiError NotFound(const GroupResource& gr, const std::string& name) {
  return MakeStatusError(404, "NotFound", fmt::format("{} \"{}\" not found", gr.String(), name), details(gr, name));
}

ApiError AlreadyExists(const GroupResource& gr, const std::string& name, bool beingDeleted) {
  std::string msg = fmt::format("{} \"{}\" already exists", gr.String(), name);
  // Only the text changes; code and reason stay the same, so a client can tell a terminating
  // object from a live one by the message alone.
  if (beingDeleted) msg = "object is being deleted: " + msg;
  return MakeStatusError(409, "AlreadyExists", msg, details(gr, name));
}

ApiError Conflict(const GroupResource& gr, const std::string& name, const std::string& why) {
  return MakeStatusError(409, "Conflict",
                         fmt::format("Operation cannot be fulfilled on {} \"{}\": {}", gr.String(), name, why),
                         details(gr, name));
}

ApiError ConflictModified(const GroupResource& gr, const std::string& name) {
  return Conflict(gr, name,
                  "the object has been modified; please apply your changes to the latest version and try again");
}

// One cause is written bare, any other number in brackets: two causes on a Deployment named web in
// group apps read Deployment.apps "web" is invalid: [a: x, b: y]. An empty list takes the bracket
// form too.
ApiError Invalid(const std::string& group, const std::string& kind, const std::string& name,
                 const std::vector<FieldCause>& causes) {
  std::string qualified = group.empty() ? kind : kind + "." + group;
  std::string msg = fmt::format("{} \"{}\" is invalid: ", qualified, name);
  if (causes.size() == 1) {
    msg += causes[0].field.empty() ? causes[0].message : causes[0].field + ": " + causes[0].message;
  } else {
    msg += "[";
    for (size_t i = 0; i < causes.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += causes[i].field.empty() ? causes[i].message : causes[i].field + ": " + causes[i].message;
    }
    msg += "]";
  }
  // Built by hand instead of through details(), because Invalid names the Kind and not the plural
  // resource.
  Json d = Json::object();
  if (!name.empty()) d["name"] = name;
  if (!group.empty()) d["group"] = group;
  d["kind"] = kind;
  d["causes"] = causesJson(causes);
  return MakeStatusError(422, "Invalid", msg, std::move(d));
}

ApiError Forbidden(const GroupResource& gr, const std::string& name, const std::string& why,
                   std::vector<FieldCause> causes) {
  Json d = details(gr, name);
  if (!causes.empty()) d["causes"] = causesJson(causes);
  return MakeStatusError(403, "Forbidden", fmt::format("{} \"{}\" is forbidden: {}", gr.String(), name, why),
                         std::move(d));
}

ApiError BadRequest(std::string message) { return MakeStatusError(400, "BadRequest", std::move(message)); }

ApiError MethodNotAllowed(std::string message) { return MakeStatusError(405, "MethodNotAllowed", std::move(message)); }

ApiError UnsupportedMediaType(std::string message) {
  return MakeStatusError(415, "UnsupportedMediaType", std::move(message));
}

ApiError Gone(std::string message) { return MakeStatusError(410, "Gone", std::move(message)); }

// Shares 410 with Gone, so clients must look at the reason to tell the two apart.
ApiError Expired(std::string message) { return MakeStatusError(410, "Expired", std::move(message)); }

ApiError Unauthorized() { return MakeStatusError(401, "Unauthorized", "Unauthorized"); }

ApiError PathNotFound() {
  return MakeStatusError(404, "NotFound", "the server could not find the requested resource", Json::object());
}

ApiError Internal(std::string message) {
  // The message is copied rather than moved because it is used twice, in the text and as the
  // single cause.
  return MakeStatusError(500, "InternalError", "Internal error occurred: " + message,
                         Json{{"causes", Json::array({Json{{"message", message}}})}});
}

// The value is inserted as given, so the caller must already have quoted it if it is a string;
// FieldNotSupported adds the quotes itself.
FieldCause FieldInvalid(std::string field, const std::string& renderedValue, std::string detail) {
  return {"FieldValueInvalid", fmt::format("Invalid value: {}: {}", renderedValue, detail), std::move(field)};
}

FieldCause FieldForbidden(std::string field, std::string detail) {
  return {"FieldValueForbidden", "Forbidden: " + detail, std::move(field)};
}

FieldCause FieldRequired(std::string field, std::string detail) {
  return {"FieldValueRequired", detail.empty() ? "Required value" : "Required value: " + detail, std::move(field)};
}

// Keeps the order of the supported list: value C with A and B gives Unsupported value: "C":
// supported values: "A", "B".
FieldCause FieldNotSupported(std::string field, const std::string& value, const std::vector<std::string>& supported) {
  std::string list;
  for (const auto& s : supported) {
    if (!list.empty()) list += ", ";
    list += "\"" + s + "\"";
  }
  return {"FieldValueNotSupported", fmt::format("Unsupported value: \"{}\": supported values: {}", value, list),
          std::move(field)};
}

// Carries no code, reason or message, unlike a failure; an empty uid is left out.
Json SuccessStatus(const GroupResource& gr, const std::string& name, const std::string& uid) {
  Json d = details(gr, name);
  if (!uid.empty()) d["uid"] = uid;
  return Json{{"kind", "Status"},
              {"apiVersion", "v1"},
              {"metadata", Json::object()},
              {"status", "Success"},
              {"details", std::move(d)}};
}

}  // namespace kube::sim
