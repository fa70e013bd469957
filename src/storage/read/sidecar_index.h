// File: storage/read/sidecar_index.h
//
// Decoders of the property-index side-cars written beside node tables
// (all integers little-endian u64):
//   unique:   N, then N x (key length K, K bytes UTF-8, 16-byte node id)
//   equality: N, then N x (K, K bytes UTF-8, id count M, M x 16-byte id)
// Keys may come in any order; a later equal key replaces the earlier entry;
// bytes after the last entry are ignored.
//
// Counts and lengths are never trusted: nothing is reserved from them, and
// each is checked against the bytes that remain before it is used.
//
// Errors (the decoder's message; callers wrap it): "io error: unexpected
// end of file" when the object ends inside a count, a length or an id;
// "io error: " when it ends inside a key's bytes; "string is not valid
// utf8: {}" for a key that is not UTF-8. Pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/result.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/storage_error.h"

namespace velkor::storage {

using UniqueSidecar = std::map<std::string, core::NodeId, std::less<>>;
using EqualitySidecar = std::map<std::string, std::vector<core::NodeId>, std::less<>>;

core::Result<UniqueSidecar, std::string> decode_unique_sidecar(std::string_view bytes);
core::Result<EqualitySidecar, std::string> decode_equality_sidecar(std::string_view bytes);

// A side-car as a read may trust it: its length is the descriptor's
// size_bytes, its XXH3-64 the descriptor's when the descriptor has one
// (older manifests do not), it decodes with nothing after its last entry,
// its keys ascend strictly and are as many as the descriptor counts, and
// each key's ids (at least one) ascend strictly. Anything else is corrupted
// {descriptor path, detail}, so a damaged side-car is never read as a
// smaller answer.
StorageResult<UniqueSidecar> checked_unique_sidecar(const UniquePropertyIndexDescriptor& descriptor,
                                                    std::string_view bytes);
StorageResult<EqualitySidecar> checked_equality_sidecar(const EqualityIndexDescriptor& descriptor,
                                                        std::string_view bytes);

}  // namespace velkor::storage
