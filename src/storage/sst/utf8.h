// File: storage/sst/utf8.h
//
// UTF-8 validation of bytes read from tables (section names, statistics).
// Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::storage {

// The byte index of the first invalid sequence, or nullopt when valid.
std::optional<size_t> utf8_error_index(std::string_view s);

inline bool utf8_valid(std::string_view s) { return !utf8_error_index(s).has_value(); }

}  // namespace velkor::storage
