#pragma once

#include <string>
#include <vector>

#include "api_error.h"
#include "kube/core/json.h"

namespace kube::sim {

// The field errors of validation beyond those api_error.h builds, worded as apimachinery's
// field package words them, and the checks several kinds share.
FieldCause FieldDuplicate(std::string field, const std::string& renderedValue);

// A decoded value as it prints as a scalar field: strings quoted, numbers bare.
std::string RenderScalar(const Json& v);

// IsValidPortNum: "must be between 1 and 65535, inclusive" when n is out of range.
bool ValidPortNum(std::int64_t n);
inline constexpr const char* kPortNumRange = "must be between 1 and 65535, inclusive";
// IsValidPortName's messages for an IANA service name.
std::vector<std::string> PortNameErrors(const std::string& name);

// The string at field, "" when absent or of another type.
std::string StringField(const Json& obj, const char* field);

}  // namespace kube::sim
