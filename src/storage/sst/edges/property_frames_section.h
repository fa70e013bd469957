// File: storage/sst/edges/property_frames_section.h
//
// The PropertyFrames section of an edge table: where the frames of one
// property stream written as frames (property_stream.h) lie, so that a
// reader of a few edges fetches and decodes only the frames holding their
// rows. One section per framed stream, carrying the stream's name; a
// table written before framed streams has none, and its streams are read
// whole. The section sits in the table's footer like any other, so its
// checksum there binds it to its table.
//
// Layout (little-endian): version u16 = 1 | reserved u16 = 0 |
// frame_count u32 | per frame: offset u64, length u64, first_row u64,
// rows u64, checksum u64 (XXH3-64 of the frame's bytes).
//
// The decoder checks the version, the length against the count, and that
// the frames tile the stream's section bytes and the table's edges in
// order without gap, so a reader may index by them without further
// checks. Errors: corrupted "<edges>" "property frames of {}: {}".
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/edges/property_stream.h"
#include "storage/storage_error.h"

namespace velkor::storage {

inline constexpr uint16_t kPropertyFramesVersion = 1;
inline constexpr size_t kPropertyFramesHeaderSize = 2 + 2 + 4;
inline constexpr size_t kPropertyFrameEntrySize = 5 * 8;

std::string encode_property_frames(std::span<const PropertyStreamFrame> frames);

// The frames of the stream `name`, whose section is `stream_length` bytes,
// of a table of `edge_count` edges.
StorageResult<std::vector<PropertyStreamFrame>> decode_property_frames_section(std::string_view name,
                                                                               std::string_view bytes,
                                                                               uint64_t stream_length,
                                                                               uint64_t edge_count);

// The frames [first, end) that hold rows [from, to) (to > from, inside the
// stream).
std::pair<size_t, size_t> frames_holding(std::span<const PropertyStreamFrame> frames, uint64_t from, uint64_t to);

}  // namespace velkor::storage
