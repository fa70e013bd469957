// File: core/switches.h
//
// The executor's and storage's switches: environment variables read when a
// plan or a read is made, so a test may set one between statements (the plan
// cache keys on those that decide a plan). A switch is on unless set to "0";
// some also take "force", which makes a costed choice whatever its estimate.

#pragma once

#include <cstdlib>
#include <string_view>

namespace velkor::core {

// Whether switch `name` is on: unset, or set to anything but "0".
inline bool switch_on(const char* name) {
  const char* raw = std::getenv(name);
  return raw == nullptr || std::string_view(raw) != "0";
}

// Whether switch `name` is set to "force".
inline bool switch_forced(const char* name) {
  const char* raw = std::getenv(name);
  return raw != nullptr && std::string_view(raw) == "force";
}

}  // namespace velkor::core
