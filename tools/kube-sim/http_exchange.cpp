/*
 * Turns one HTTP request into checked values (flags, a decoded body, selectors, list options) and
 * writes the JSON, error or table answer. Functions returning an ApiResult or an optional ApiError
 * leave the response untouched, so their caller has to send the refusal. The two that take the
 * response and return a bool may already have answered, with opposite meanings: FieldsAccepted has
 * answered when it returns false, AnsweredAsTable when it returns true. Error and object bodies
 * both end up in SendText.
 */
#include "http_exchange.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "field_validation.h"
#include "protobuf_decode.h"
#include "table_response.h"
#include "yaml_json.h"

namespace kube::sim {

namespace {

// The object name stays empty because list options belong to a request, not to a stored object.
ApiError listOptionsInvalid(const std::vector<FieldCause>& causes) {
  return Invalid("meta.k8s.io", "ListOptions", "", causes);
}

}  // namespace

void SendText(httplib::Response& res, int code, const std::string& text) {
  res.status = code;
  // The body is labelled as JSON whatever the text holds.
  res.set_content(text, kJsonContentType);
}

void SendJson(httplib::Response& res, int code, const Json& body) { SendText(res, code, DumpJson(body)); }

void SendError(httplib::Response& res, const ApiError& e) {
  if (e.retryAfterSeconds) res.set_header("Retry-After", std::to_string(*e.retryAfterSeconds));
  SendJson(res, e.code, e.status);
}

std::string Param(const httplib::Request& req, const char* key) {
  // Absent and present-but-empty look the same here; where presence itself matters, has_param is
  // needed, as for sendInitialEvents in ValidateListOptions.
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

bool OptionFlag(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return false;
  std::string v = req.get_param_value(key);
  // Taking unsigned char matters: std::tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  // A present but empty value, as in "watch=", counts as true.
  return v != "0" && v != "false";
}

bool DryRun(const httplib::Request& req) { return Param(req, "dryRun") == "All"; }

std::string QueryOf(const httplib::Request& req) {
  // The raw target is cut, so percent-encoding stays: "/api/v1/pods?watch=1" gives "watch=1".
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

ApiResult<Json> DecodeBody(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // rfind(..., 0) == 0 is a prefix test, so a type with parameters such as "application/yaml;
  // charset=utf-8" still matches.
  if (type.rfind(kProtobufContentType, 0) == 0) return DecodeProtobufObject(req.body);
  if (type.rfind("application/yaml", 0) == 0) {
    auto docs = YamlDocumentsToJson(req.body);
    // A request carries one object, so a stream yielding no document or several is refused.
    if (!docs || docs->size() != 1) return Refuse(BadRequest("the body of the request could not be decoded as YAML"));
    return std::move(docs->front());
  }
  if (!type.empty() && type.rfind("application/json", 0) != 0 && type.rfind("*/*", 0) != 0) {
    return Refuse(UnsupportedMediaType(fmt::format(
        "the body of the request was in an unknown format - accepted media types include: application/json, "
        "application/yaml")));
  }
  auto parsed = ParseJson(req.body);
  if (!parsed) {
    return Refuse(BadRequest("the body of the request could not be decoded: " + parsed.error().Message()));
  }
  return std::move(*parsed);
}

bool FieldsAccepted(const httplib::Request& req, httplib::Response& res, const ResourceType& rt, Json& body,
                    FieldValidation mode) {
  std::string type = req.get_header_value("Content-Type");
  // Any type other than protobuf and YAML counts as JSON, which relies on DecodeBody having
  // refused unknown types first. Only a JSON body is passed on as raw text; for the others the
  // validator gets an empty view.
  bool json = type.rfind(kProtobufContentType, 0) != 0 && type.rfind("application/yaml", 0) != 0;
  auto warnings = ValidateDecodedFields(rt, body, json ? std::string_view(req.body) : std::string_view(), mode);
  if (!warnings) {
    SendError(res, warnings.error());
    return false;
  }
  // httplib keeps headers in a multimap, so repeated calls add one Warning header per warning
  // instead of replacing the last.
  for (const auto& w : *warnings) res.set_header("Warning", WarningHeaderValue(w));
  return true;
}

bool UsesDefaultFieldLabels(const ResourceType& rt) {
  // The API server converts field labels per kind. Kinds without a conversion of their own
  // take the default one, which knows the two metadata fields and says so. Of the kinds
  // served here, pods and namespaces have their own (with more fields, and another text);
  // services are left with the plain text too, as their field labels changed across releases.
  if (rt.custom) return true;
  // The plural names below are compared only for the core group, so a kind called "services" in
  // another group still takes the default conversion.
  if (!rt.group.empty()) return true;
  return rt.plural != "pods" && rt.plural != "namespaces" && rt.plural != "services";
}

ApiResult<Selectors> SelectorsOf(const httplib::Request& req, const ResourceType& rt, const std::string& ns) {
  Selectors s;
  // A namespace passed for a cluster-scoped kind is ignored.
  s.ns = rt.namespaced ? ns : "";
  auto labels = Selector::Parse(Param(req, "labelSelector"));
  if (!labels) return Refuse(BadRequest(labels.error().Message()));
  s.labels = std::move(*labels);
  auto fields = FieldSelector::Parse(Param(req, "fieldSelector"));
  if (!fields) {
    std::string msg = fields.error().Message();
    // Rewrites only the unknown-label message: "field label not supported: spec.foo" becomes
    // "spec.foo" in quotes, followed by the default conversion's text. Other parse errors pass
    // through unchanged.
    if (UsesDefaultFieldLabels(rt) && msg.rfind("field label not supported: ", 0) == 0) {
      msg = fmt::format("\"{}\" is not a known field selector: only \"metadata.name\", \"metadata.namespace\"",
                        msg.substr(std::string("field label not supported: ").size()));
    }
    return Refuse(BadRequest(msg));
  }
  s.fields = std::move(*fields);
  return s;
}

// Causes are collected, not returned at the first: a watch with resourceVersionMatch=Exact and no
// sendInitialEvents reports two, one forbidden and one unsupported value.
std::optional<ApiError> ValidateListOptions(const httplib::Request& req, bool watch) {
  std::vector<FieldCause> errs;
  std::string match = Param(req, "resourceVersionMatch");
  // Presence counts, not the value, so even sendInitialEvents=false is refused on a list.
  bool hasInitial = req.has_param("sendInitialEvents");
  std::string rv = Param(req, "resourceVersion");
  bool hasContinue = !Param(req, "continue").empty();
  if (watch) {
    if (hasInitial && match != "NotOlderThan") {
      errs.push_back(FieldForbidden("resourceVersionMatch",
                                    "sendInitialEvents requires setting resourceVersionMatch to NotOlderThan"));
    }
    if (!match.empty()) {
      if (!hasInitial) {
        errs.push_back(
            FieldForbidden("resourceVersionMatch",
                           "resourceVersionMatch is forbidden for watch unless sendInitialEvents is provided"));
      }
      if (match != "NotOlderThan") errs.push_back(FieldNotSupported("resourceVersionMatch", match, {"NotOlderThan"}));
      if (hasContinue) {
        errs.push_back(
            FieldForbidden("resourceVersionMatch", "resourceVersionMatch is forbidden when continue is provided"));
      }
    }
  } else {
    if (!match.empty()) {
      if (rv.empty()) {
        errs.push_back(FieldForbidden("resourceVersionMatch",
                                      "resourceVersionMatch is forbidden unless resourceVersion is provided"));
      }
      if (hasContinue) {
        errs.push_back(
            FieldForbidden("resourceVersionMatch", "resourceVersionMatch is forbidden when continue is provided"));
      }
      if (match != "Exact" && match != "NotOlderThan") {
        errs.push_back(FieldNotSupported("resourceVersionMatch", match, {"Exact", "NotOlderThan", ""}));
      }
      // Version "0" asks for any available state, so there is no exact version to match.
      if (match == "Exact" && rv == "0") {
        errs.push_back(FieldForbidden("resourceVersionMatch",
                                      "resourceVersionMatch \"exact\" is forbidden for resourceVersion \"0\""));
      }
    }
    if (hasInitial) errs.push_back(FieldForbidden("sendInitialEvents", "sendInitialEvents is forbidden for list"));
  }
  if (errs.empty()) return std::nullopt;
  return listOptionsInvalid(errs);
}

std::string ReasonForCode(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      // A code without an entry gives an empty reason.
      return "";
  }
}

bool AnsweredAsTable(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                     const std::vector<ObjectPtr>& objects, const TableListMeta& meta) {
  auto table = NegotiateTable(req.get_header_value("Accept"), Param(req, "includeObject"));
  if (!table) {
    SendError(res, table.error());
    // True even though negotiation failed: the error is already the answer, and the caller must
    // not write a plain one over it.
    return true;
  }
  // The outer result carries an error, the inner one is empty when no table was asked for.
  if (!*table) return false;
  std::vector<const Json*> items;
  // These pointers borrow from objects, which the caller's vector keeps alive until the table is
  // built.
  for (const auto& o : objects) items.push_back(&o->obj);
  SendJson(res, 200, BuildTable(PrinterFor(rt), items, meta, **table, rt.APIVersion(), TableClock::now()));
  return true;
}

}  // namespace kube::sim
