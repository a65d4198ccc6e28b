#pragma once

#include <string>
#include <string_view>

// The API domain is a build setting (CMake cache variable RULEWARDEN_API_DOMAIN); it names
// the agent's two API groups and prefixes the agent's own label and annotation keys.
#ifndef RULEWARDEN_API_DOMAIN
#define RULEWARDEN_API_DOMAIN "orrin.corvex.io"
#endif

namespace rulewarden::apis {

inline constexpr std::string_view kAPIDomain = RULEWARDEN_API_DOMAIN;
inline constexpr std::string_view kIntentsGroup = "intents." RULEWARDEN_API_DOMAIN;
inline constexpr std::string_view kInsightGroup = "insight." RULEWARDEN_API_DOMAIN;

// "<API domain>/<name>": the form of the agent's own label and annotation keys.
inline std::string APIDomainKey(std::string_view name) {
  std::string key(kAPIDomain);
  key += '/';
  key += name;
  return key;
}

}  // namespace rulewarden::apis
