// File: core/object_name_rule.h
//
// The rule for names that become part of an object's name in the store.
// Two kinds of names do:
//   edge types       their edge tables and Bloom side-cars are named
//                    "<table id>-edges-fwd-<edge type>.csr" and ".bloom"
//                    (and "-edges-inv-" alike);
//   indexed property names  their side-car indexes are named
//                    "<table id>-nodes-.idx_<name>.bin" and
//                    "<table id>-nodes-.eqidx_<name>.bin".
// Such a name holds no "/", "\", NUL or other control character, is not "."
// or "..", and is short enough that the longest object-name segment built
// from it fits kMaxObjectNameSegment bytes once the store's percent-encoding
// of reserved and non-ASCII bytes is applied (each such byte takes three).
// Every other name (labels, plain property names) stays free of this rule.
//
// The rule is checked where such a name enters a namespace: staging an edge
// write, declaring an indexed or unique property. Failures are InvalidId
// core errors whose text names the rule broken.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/core_error.h"
#include "core/result.h"

namespace velkor::core {

// The longest file name local disks accept; object stores allow more.
inline constexpr size_t kMaxObjectNameSegment = 255;

// True for the bytes an object-path segment writes as %XX: control bytes,
// bytes >= 0x80 and the characters "#%*/<>?[\]^`{|}~.
bool escaped_in_object_name(unsigned char c);

// The bytes `raw` takes inside an object-path segment.
size_t object_name_bytes(std::string_view raw);

// The longest segment built from an edge type, in encoded bytes.
size_t longest_edge_type_segment(std::string_view edge_type);

Result<void, CoreError> check_edge_type_name(std::string_view edge_type);
Result<void, CoreError> check_indexed_property_name(std::string_view property);

}  // namespace velkor::core
