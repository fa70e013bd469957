// File: storage/store/store_support.h
//
// Rules that every ObjectStore back end applies the same way: how a GetRange
// resolves against an object's size, the entity-tag conditions of a get,
// the version match of a conditional update (with its "CAS failed" text),
// and how a flat listing splits into objects and common prefixes.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/store/object_store.h"

namespace velkor::storage {

// The byte interval [first, second) of an object of `size` bytes that
// `range` asks for. The end is clamped to the size; a start beyond the size
// or after the end is a generic error of `store`.
StoreResult<std::pair<uint64_t, uint64_t>> resolve_range(const GetRange& range, uint64_t size,
                                                         std::string_view store);

// kPrecondition when `if_match` names another entity tag, kNotModified when
// `if_none_match` names the current one ("*" matches any).
StoreResult<void> check_get_conditions(const GetOptions& options, const ObjectMeta& meta);

// The debug form of an optional text: None, or Some("text").
std::string debug_optional(const std::optional<std::string>& value);

// Whether a conditional update's expected entity tag and version match the
// current ones (an absent expectation matches anything; an absent current
// value matches only an absent expectation). On a mismatch, the
// precondition error of `path` with the cause
// "CAS failed: expected e_tag=.. version=.., found e_tag=.. version=..".
StoreResult<void> check_update_version(const ObjectPath& path, const UpdateVersion& expected,
                                       const std::optional<std::string>& current_e_tag,
                                       const std::optional<std::string>& current_version);

// Splits a sorted listing of everything below `prefix` into the objects
// directly below it and the common prefixes one level deeper.
ListResult split_listing(const std::optional<ObjectPath>& prefix, std::vector<ObjectMeta> all);

}  // namespace velkor::storage
