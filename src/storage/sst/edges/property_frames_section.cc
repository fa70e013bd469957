/*
 * Writes the index of a framed property stream, reads it back, and turns a range of rows into a
 * range of frames. The encoder writes what it is given without checking it. The decoder enforces
 * the tiling by walking the entries with a running byte offset and row. The row lookup is a binary
 * search that relies on that tiling, so it needs frames that start at row 0 and ascend.
 */
#include "storage/sst/edges/property_frames_section.h"

#include <algorithm>

#include "storage/sst/byte_coding.h"

namespace velkor::storage {
namespace {

StorageError damaged(std::string_view name, const std::string& why) {
  return StorageError::corrupted("<edges>", "property frames of " + std::string(name) + ": " + why);
}

}  // namespace

std::string encode_property_frames(std::span<const PropertyStreamFrame> frames) {
  std::string out;
  out.reserve(kPropertyFramesHeaderSize + frames.size() * kPropertyFrameEntrySize);
  put_u16(out, kPropertyFramesVersion);
  // Keeps the count at byte 4, where the decoder loads it.
  put_u16(out, 0);
  put_u32(out, static_cast<uint32_t>(frames.size()));
  for (const PropertyStreamFrame& f : frames) {
    put_u64(out, f.offset);
    put_u64(out, f.length);
    put_u64(out, f.first_row);
    put_u64(out, f.rows);
    put_u64(out, f.checksum);
  }
  return out;
}

StorageResult<std::vector<PropertyStreamFrame>> decode_property_frames_section(std::string_view name,
                                                                               std::string_view bytes,
                                                                               uint64_t stream_length,
                                                                               uint64_t edge_count) {
  if (bytes.size() < kPropertyFramesHeaderSize) return core::Err(damaged(name, "truncated header"));
  const uint8_t* p = byte_ptr(bytes);
  const uint16_t version = load_u16(p);
  if (version != kPropertyFramesVersion) {
    return core::Err(damaged(name, "unknown version " + std::to_string(version)));
  }
  const uint64_t count = load_u32(p + 4);
  // Checked before the vector is sized, so a false count cannot ask for more entries than the
  // bytes hold. Three frames take 128 bytes: 120 / 40 = 3, remainder 0.
  if ((bytes.size() - kPropertyFramesHeaderSize) / kPropertyFrameEntrySize != count ||
      (bytes.size() - kPropertyFramesHeaderSize) % kPropertyFrameEntrySize != 0) {
    return core::Err(damaged(name, std::to_string(count) + " frames in " + std::to_string(bytes.size()) + " bytes"));
  }
  std::vector<PropertyStreamFrame> frames(count);
  uint64_t offset = 0;
  uint64_t row = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + kPropertyFramesHeaderSize + i * kPropertyFrameEntrySize;
    PropertyStreamFrame& f = frames[i];
    f = PropertyStreamFrame{load_u64(e), load_u64(e + 8), load_u64(e + 16), load_u64(e + 24), load_u64(e + 32)};
    // Accepted frames keep offset <= stream_length and row <= edge_count, so these subtractions
    // cannot wrap, as a sum with a huge length could. Refusing empty frames keeps first_row
    // strictly rising.
    if (f.offset != offset || f.length == 0 || f.length > stream_length - offset || f.first_row != row ||
        f.rows == 0 || f.rows > edge_count - row) {
      return core::Err(damaged(name, "frame " + std::to_string(i) + " out of place"));
    }
    offset += f.length;
    row += f.rows;
  }
  // The loop alone would accept frames that stop short; no frames at all pass only when both
  // totals are 0.
  if (offset != stream_length || row != edge_count) {
    return core::Err(damaged(name, "frames cover " + std::to_string(offset) + " bytes and " + std::to_string(row) +
                                       " rows, expected " + std::to_string(stream_length) + " and " +
                                       std::to_string(edge_count)));
  }
  return frames;
}

std::pair<size_t, size_t> frames_holding(std::span<const PropertyStreamFrame> frames, uint64_t from, uint64_t to) {
  auto after = [](uint64_t r, const PropertyStreamFrame& f) { return r < f.first_row; };
  // Finds the first frame starting after `from` and steps back one, so `frames` must not be empty.
  const size_t first = static_cast<size_t>(std::upper_bound(frames.begin(), frames.end(), from, after) - frames.begin()) - 1;
  // Searches for the last wanted row, since `to` is exclusive; searching for `to` itself would add
  // a frame when it falls on a boundary.
  const size_t end = static_cast<size_t>(std::upper_bound(frames.begin(), frames.end(), to - 1, after) - frames.begin());
  return {first, end};
}

}  // namespace velkor::storage
