// File: query/exec/value_bytes.h
//
// What a value costs in memory, as the memory guard counts it: the value
// itself as an element of a container, plus what it owns on the heap
// (text, list elements, map entries, properties). The estimates err on the
// high side so that the guard trips before the machine runs short; nested
// values are followed a few levels deep only, so an estimate costs at most
// a walk of the value's top levels.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "core/runtime_value.h"

namespace velkor::query {

// One value in a container, with the allocator's share.
inline constexpr uint64_t kValueBytes = sizeof(core::RuntimeValue) + 16;
// One node of an ordered map (a map entry, a row's binding), key included.
inline constexpr uint64_t kValueEntryBytes = 96;

uint64_t estimate_value_bytes(const core::RuntimeValue& value);

}  // namespace velkor::query
