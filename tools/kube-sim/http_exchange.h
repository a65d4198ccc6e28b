#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "api_error.h"
#include "field_validation.h"
#include "kube/core/json.h"
#include "resource_type.h"
#include "store.h"
#include "table_response.h"

// What every handler of the stand-in API server does with one HTTP exchange: reading
// parameters and bodies as the real server reads them, and answering with its bodies.
namespace kube::sim {

inline constexpr const char* kJsonContentType = "application/json";
// The largest request body the real API server reads.
inline constexpr std::size_t kMaxRequestBytes = 3 * 1024 * 1024;

void SendText(httplib::Response& res, int code, const std::string& text);
void SendJson(httplib::Response& res, int code, const Json& body);
// The error's Status body, with Retry-After when it carries one.
void SendError(httplib::Response& res, const ApiError& e);

// A query parameter; empty when absent.
std::string Param(const httplib::Request& req, const char* key);
// A boolean option of ListOptions or PatchOptions (watch, allowWatchBookmarks,
// sendInitialEvents, force), as the API server's parameter codec converts it: false when
// absent, "0" or "false" in any case; true for any other value, so the "True" of Python
// clients counts.
bool OptionFlag(const httplib::Request& req, const char* key);
bool DryRun(const httplib::Request& req);
// The query string of a request target, for the request log.
std::string QueryOf(const httplib::Request& req);

// The object in a request body: JSON, YAML or protobuf by its Content-Type.
ApiResult<Json> DecodeBody(const httplib::Request& req);
// Field validation of a decoded create or update body: false when a refusal has been sent.
bool FieldsAccepted(const httplib::Request& req, httplib::Response& res, const ResourceType& rt, Json& body,
                    FieldValidation mode);

// The label, field and namespace selectors of a list or watch.
// Whether the kind's field selectors go through the API server's default conversion (only
// metadata.name and metadata.namespace, with its "is not a known field selector" text).
bool UsesDefaultFieldLabels(const ResourceType& rt);
ApiResult<Selectors> SelectorsOf(const httplib::Request& req, const ResourceType& rt, const std::string& ns);
// The 422 the real server gives for contradicting list or watch options.
std::optional<ApiError> ValidateListOptions(const httplib::Request& req, bool watch);

// The Status reason of an HTTP code, for injected faults.
std::string ReasonForCode(int code);

// Answers a read as a Table when the Accept header asks for one; false for a plain answer.
bool AnsweredAsTable(const httplib::Request& req, httplib::Response& res, const ResourceType& rt,
                     const std::vector<ObjectPtr>& objects, const TableListMeta& meta);

}  // namespace kube::sim
