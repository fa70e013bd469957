/*
 * Holds the lengths and counts in page headers against the bytes they describe. The chunk check
 * walks the pages in file order, splits off each header, and passes each v2 data page body to the
 * level check, which decodes the repetition and definition runs and compares their tallies with
 * the header. Value and row totals build up over the walk and are compared with the chunk and row
 * group at its end. The first disagreement ends the work and comes back as text.
 */
#include "storage/sst/page_header_check.h"

#include <bit>

#include <parquet/metadata.h>
#include <parquet/types.h>

namespace velkor::storage {
namespace {

// The bit width of levels up to `max` (0 for a column without such levels).
int level_width(int16_t max) { return max <= 0 ? 0 : std::bit_width(static_cast<uint32_t>(max)); }

// `consumed` is compared with the header's level length, while the two tallies supply row or null
// counts, depending on the mark the caller picks.
struct LevelRuns {
  size_t consumed = 0;       // bytes of whole runs read
  int64_t at_or_above = 0;   // of the first `count` values, those >= `mark`
  int64_t below = 0;         // ... and those < `mark`
};

// Reads runs of the RLE / bit-packed hybrid encoding of `width`-bit values
// from `bytes` until they hold `count` values (whole runs, as a writer
// ends them), counting the first `count` values against `mark`; nullopt
// when the runs are malformed or the bytes end first.
std::optional<LevelRuns> read_level_runs(std::span<const uint8_t> bytes, int width, int64_t count, uint32_t mark) {
  LevelRuns out;
  size_t at = 0;
  int64_t seen = 0;
  // Bytes that hold one repeated value, rounded up: widths 1 to 8 take one byte, width 9 takes
  // two.
  const size_t value_bytes = static_cast<size_t>(width + 7) / 8;
  // With a count of 0 no run is read and `consumed` stays 0, so a page without values must also
  // have a level length of 0.
  while (seen < count) {
    uint64_t header = 0;
    for (int shift = 0;; shift += 7) {
      // Run headers are base-128 varints, low bits first. The shift limit admits five bytes at
      // most, so a run of continuation bits cannot shift past the 64-bit header.
      if (shift > 28 || at >= bytes.size()) return std::nullopt;
      uint8_t b = bytes[at++];
      header |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    const int64_t left = count - seen;
    // The lowest bit picks the run kind: 0 is one repeated value, 1 is bit-packed groups. Header
    // 6, for example, means 3 repeats of the value that follows.
    if ((header & 1) == 0) {
      const int64_t repeats = static_cast<int64_t>(header >> 1);
      // A run of no repeats would add nothing to `seen`, so it is rejected as malformed.
      if (repeats == 0 || value_bytes > bytes.size() - at) return std::nullopt;
      uint32_t value = 0;
      for (size_t k = 0; k < value_bytes; ++k) value |= static_cast<uint32_t>(bytes[at + k]) << (8 * k);
      at += value_bytes;
      // A run may hold more values than are still wanted; only those up to `count` are tallied.
      const int64_t take = std::min(repeats, left);
      (value >= mark ? out.at_or_above : out.below) += take;
      seen += take;
      continue;
    }
    const uint64_t groups = header >> 1;
    // Each group packs 8 values into `width` bytes, so header 5 means 2 groups, 16 values in 2 *
    // width bytes. The zero-width test must come before the division, and dividing the remaining
    // bytes avoids a product that could overflow.
    if (groups == 0 || width == 0 || groups > (bytes.size() - at) / static_cast<size_t>(width)) return std::nullopt;
    // The last group is padded to 8 values, so the padding is kept out of the tallies.
    const int64_t take = std::min(static_cast<int64_t>(groups * 8), left);
    for (int64_t v = 0; v < take; ++v) {
      // Values are packed from the lowest bit of each byte and may straddle two bytes, so each one
      // is gathered bit by bit.
      uint64_t bit = static_cast<uint64_t>(v) * static_cast<uint64_t>(width);
      uint32_t value = 0;
      for (int b = 0; b < width; ++b, ++bit) value |= ((bytes[at + bit / 8] >> (bit % 8)) & 1u) << b;
      (value >= mark ? out.at_or_above : out.below) += 1;
    }
    // Moves past the whole groups even when `take` left out padding, because the padding is part
    // of the stored level length.
    at += static_cast<size_t>(groups) * static_cast<size_t>(width);
    seen += take;
  }
  out.consumed = at;
  return out;
}

std::string text(const char* what, int64_t got, int64_t want) {
  return std::string(what) + " " + std::to_string(got) + " differs from the page header's " + std::to_string(want);
}

}  // namespace

std::optional<std::string> v2_levels_failure(std::span<const uint8_t> body, int32_t rep_length, int32_t def_length,
                                             int32_t num_values, int32_t num_nulls, int32_t num_rows,
                                             PageLevels levels) {
  // Has to come first: the casts to unsigned below would turn a negative length into a huge one.
  if (rep_length < 0 || def_length < 0 || num_values < 0 || num_nulls < 0 || num_rows < 0) {
    return std::string("negative count in a page header");
  }
  // Summed in 64 bits, since two int32 lengths can exceed the int32 range. The spans cut from
  // `body` below rely on this bound.
  if (static_cast<uint64_t>(rep_length) + static_cast<uint64_t>(def_length) > body.size()) {
    return std::string("page header level lengths exceed the page");
  }
  // Repetition levels: a value at level 0 starts a row.
  if (levels.max_repetition == 0) {
    if (rep_length != 0) return text("repetition level bytes", 0, rep_length);
    // Without repetition each value is its own row, so the two counts must be equal.
    if (num_rows != num_values) return text("page row count", num_values, num_rows);
  } else {
    // With a mark of 1, `below` counts the values at level 0, which are the row starts.
    auto runs = read_level_runs(body.first(static_cast<size_t>(rep_length)), level_width(levels.max_repetition),
                                num_values, 1);
    if (!runs) return std::string("repetition levels do not fill the page header's length");
    if (runs->consumed != static_cast<size_t>(rep_length)) {
      return text("repetition level bytes", static_cast<int64_t>(runs->consumed), rep_length);
    }
    if (runs->below != num_rows) return text("page row count", runs->below, num_rows);
  }
  // Definition levels: a value below the highest level is null.
  std::span<const uint8_t> defs = body.subspan(static_cast<size_t>(rep_length), static_cast<size_t>(def_length));
  if (levels.max_definition == 0) {
    if (def_length != 0) return text("definition level bytes", 0, def_length);
    if (num_nulls != 0) return text("page null count", 0, num_nulls);
  } else {
    // The mark is the highest level, so `below` counts the nulls. With a maximum of 3, levels 3,
    // 2, 3, 0 give two nulls, including the one whose level is 2.
    auto runs = read_level_runs(defs, level_width(levels.max_definition), num_values,
                                static_cast<uint32_t>(levels.max_definition));
    if (!runs) return std::string("definition levels do not fill the page header's length");
    if (runs->consumed != static_cast<size_t>(def_length)) {
      return text("definition level bytes", static_cast<int64_t>(runs->consumed), def_length);
    }
    if (runs->below != num_nulls) return text("page null count", runs->below, num_nulls);
  }
  return std::nullopt;
}

std::optional<std::string> chunk_pages_failure(std::span<const uint8_t> bytes, uint64_t first_offset,
                                               const parquet::ColumnChunkMetaData& chunk, PageLevels levels,
                                               int64_t group_rows) {
  // The sign is tested before the cast, so a negative size cannot pass as a large unsigned one.
  if (chunk.total_compressed_size() < 0 || bytes.size() != static_cast<uint64_t>(chunk.total_compressed_size())) {
    return std::string("column chunk size differs from its metadata");
  }
  const int64_t data_offset = chunk.data_page_offset();
  int64_t values = 0;
  int64_t rows = 0;
  size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    // A v1 data page (its type, field 1, is 0) keeps its levels inside its
    // compressed body: a table of another writer, left to Parquet's reader
    // and its checksums from there on.
    if (bytes.size() - at >= 2 && bytes[at] == 0x15 && bytes[at + 1] == 0x00) return std::nullopt;
    std::optional<PageHeaderSplit> h = read_page_header_split(bytes.subspan(at));
    if (!h) return "unreadable page header at " + std::to_string(first_offset + at);
    const std::string where = " at " + std::to_string(first_offset + at);
    if (h->compressed_size < 0 || h->uncompressed_size < 0 ||
        static_cast<uint64_t>(h->compressed_size) > bytes.size() - at - h->header_length) {
      return "page size beyond its column chunk" + where;
    }
    std::span<const uint8_t> body = bytes.subspan(at + h->header_length, static_cast<size_t>(h->compressed_size));
    if (h->type == static_cast<int32_t>(parquet::PageType::DICTIONARY_PAGE)) {
      // A dictionary page adds nothing to `values` or `rows`; it only has to lead the chunk and be
      // announced by the metadata.
      if (!first || !chunk.has_dictionary_page()) return "dictionary page out of place" + where;
      if (h->num_values < 0) return "negative dictionary size" + where;
    } else if (h->type == static_cast<int32_t>(parquet::PageType::DATA_PAGE_V2)) {
      // Data pages with no values are refused below, so `values` is 0 only until the first data
      // page is accepted. That page alone is held to the offset in the metadata.
      if (values == 0 && static_cast<int64_t>(first_offset + at) != data_offset) {
        return "first data page" + where + " differs from the chunk's data page offset " + std::to_string(data_offset);
      }
      if (auto failure = v2_levels_failure(body, h->rep_length, h->def_length, h->num_values, h->num_nulls, h->rows,
                                           levels)) {
        return *failure + where;
      }
      // Compares with what is left instead of adding first, so the total cannot run past the
      // chunk's: with 600 of 1000 values counted, a page may hold at most 400.
      if (h->num_values == 0 || h->num_values > chunk.num_values() - values) {
        return "page value count beyond the chunk's" + where;
      }
      values += h->num_values;
      rows += h->rows;
    } else {
      return "page of an unexpected type" + where;
    }
    first = false;
    at += h->header_length + static_cast<size_t>(h->compressed_size);
  }
  if (values != chunk.num_values()) {
    return "pages hold " + std::to_string(values) + " values, the chunk " + std::to_string(chunk.num_values());
  }
  // Checked apart from the values because a list column can have several values to a row.
  if (rows != group_rows) {
    return "pages hold " + std::to_string(rows) + " rows, the row group " + std::to_string(group_rows);
  }
  return std::nullopt;
}

}  // namespace velkor::storage
