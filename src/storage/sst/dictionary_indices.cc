#include "storage/sst/dictionary_indices.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include <arrow/array/array_binary.h>
#include <arrow/buffer.h>
#include <arrow/memory_pool.h>
#include <parquet/column_page.h>

namespace velkor::storage {
namespace {

// A run header or other unsigned varint of at most 32 bits.
bool read_varint(const uint8_t*& p, const uint8_t* end, uint32_t& out) {
  uint64_t value = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (p == end) return false;
    const uint8_t b = *p++;
    value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      if (value > std::numeric_limits<uint32_t>::max()) return false;
      out = static_cast<uint32_t>(value);
      return true;
    }
  }
  return false;
}

// Unpacks `groups` groups of eight W-bit values, least significant bit
// first, from `in` into `out`, counting each in rows_of (which has room
// for every W-bit value); W + 8 bytes past each group's start must be
// readable (the eight-byte loads). Without Keep, counted alone.
template <int W, bool Keep>
void unpack_groups(const uint8_t* __restrict in, int64_t groups, uint32_t* __restrict out,
                   uint32_t* __restrict rows_of) {
  constexpr uint64_t kMask = (uint64_t{1} << W) - 1;
  for (int64_t g = 0; g < groups; ++g, in += W, out += 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      uint64_t word;
      std::memcpy(&word, in + (j * W) / 8, 8);
      const uint32_t value = static_cast<uint32_t>((word >> ((j * W) % 8)) & kMask);
      if constexpr (Keep) out[j] = value;
      ++rows_of[value];
    }
  }
}

using Unpack = void (*)(const uint8_t*, int64_t, uint32_t*, uint32_t*);

template <bool Keep, int... W>
constexpr std::array<Unpack, sizeof...(W)> unpackers(std::integer_sequence<int, W...>) {
  return {&unpack_groups<W + 1, Keep>...};
}

// By width 1 to kMaxWidth: kept and counted, or counted alone.
constexpr int kMaxWidth = 24;
constexpr std::array<Unpack, kMaxWidth> kUnpack = unpackers<true>(std::make_integer_sequence<int, kMaxWidth>{});
constexpr std::array<Unpack, kMaxWidth> kCount = unpackers<false>(std::make_integer_sequence<int, kMaxWidth>{});

// Unpacks the first `take` values of a run of bit-packed groups of
// `width` bits (avail bytes readable from p) into `to`, counting each.
// With `to` null, the values are counted alone.
void unpack_run(const uint8_t* p, size_t avail, int width, int64_t take, uint32_t* to, uint32_t* rows_of) {
  // Whole groups in place while eight bytes follow them; the rest through
  // a padded copy, only the values asked for kept.
  const int64_t safe = avail >= 8 ? static_cast<int64_t>((avail - 8) / static_cast<size_t>(width)) : 0;
  const int64_t direct = std::min(take / 8, safe);
  const Unpack unpack = (to != nullptr ? kUnpack : kCount)[static_cast<size_t>(width - 1)];
  unpack(p, direct, to, rows_of);
  for (int64_t g = direct; g * 8 < take; ++g) {
    uint8_t padded[kMaxWidth + 8] = {};
    std::memcpy(padded, p + g * width, static_cast<size_t>(width));
    const int64_t keep = std::min<int64_t>(8, take - g * 8);
    for (int64_t j = 0; j < keep; ++j) {
      const int bit = static_cast<int>(j) * width;
      uint64_t word;
      std::memcpy(&word, padded + bit / 8, 8);
      const auto value = static_cast<uint32_t>((word >> (bit % 8)) & ((uint64_t{1} << width) - 1));
      if (to != nullptr) to[g * 8 + j] = value;
      ++rows_of[value];
    }
  }
}

// The indices of one page's values: runs of the hybrid encoding after the
// width byte, `count` of them into `out`, each counted in rows_of, which
// has room for `room` values (a power of two: then any value of a width
// whose values all fit is counted without a check, and the counts of
// values past the dictionary are checked once at the end); with `out`
// null, counted without being kept.
bool read_runs(const uint8_t* p, const uint8_t* end, int64_t count, uint32_t room, uint32_t* out, uint32_t* rows_of) {
  if (count == 0) return true;
  if (p == end) return false;
  const int width = *p++;
  if (width > kMaxWidth || (uint64_t{1} << width) > room) return false;
  const size_t value_bytes = static_cast<size_t>(width + 7) / 8;
  int64_t done = 0;
  while (done < count) {
    uint32_t header;
    if (!read_varint(p, end, header)) return false;
    const int64_t left = count - done;
    uint32_t* to = out != nullptr ? out + done : nullptr;
    if ((header & 1) == 0) {  // one value repeated
      const int64_t repeats = header >> 1;
      if (repeats == 0 || value_bytes > static_cast<size_t>(end - p)) return false;
      uint32_t value = 0;
      std::memcpy(&value, p, value_bytes);  // little-endian, as the processors we build for
      p += value_bytes;
      if (value >= room) return false;
      const int64_t take = std::min(repeats, left);
      if (out != nullptr) std::fill(to, to + take, value);
      rows_of[value] += static_cast<uint32_t>(take);
      done += take;
      continue;
    }
    const int64_t groups = header >> 1;
    const size_t bytes = static_cast<size_t>(groups) * static_cast<size_t>(width);
    if (groups == 0 || bytes > static_cast<size_t>(end - p)) return false;
    const int64_t take = std::min(groups * 8, left);
    if (width == 0) {
      if (out != nullptr) std::fill(to, to + take, 0u);
      rows_of[0] += static_cast<uint32_t>(take);
    } else {
      unpack_run(p, static_cast<size_t>(end - p), width, take, to, rows_of);
    }
    p += bytes;
    done += take;
  }
  return true;
}

// Whether the definition levels of a page (bit width 1) mark all `count`
// values present.
bool all_present(const uint8_t* p, const uint8_t* end, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    uint32_t header;
    if (!read_varint(p, end, header)) return false;
    const int64_t left = count - done;
    if ((header & 1) == 0) {
      const int64_t repeats = header >> 1;
      if (repeats == 0 || p == end || *p != 1) return false;
      ++p;
      done += std::min(repeats, left);
      continue;
    }
    const int64_t groups = header >> 1;  // eight one-bit values a byte
    if (groups == 0 || static_cast<size_t>(groups) > static_cast<size_t>(end - p)) return false;
    const int64_t take = std::min(groups * 8, left);
    for (int64_t i = 0; i < take / 8; ++i) {
      if (p[i] != 0xff) return false;
    }
    if (take % 8 != 0) {
      const uint8_t want = static_cast<uint8_t>((1u << (take % 8)) - 1);
      if ((p[take / 8] & want) != want) return false;
    }
    p += groups;
    done += take;
  }
  return true;
}

// A dictionary page of plain byte arrays as one string array.
std::shared_ptr<arrow::StringArray> plain_dictionary(const parquet::DictionaryPage& page) {
  if (page.encoding() != parquet::Encoding::PLAIN && page.encoding() != parquet::Encoding::PLAIN_DICTIONARY) {
    return nullptr;
  }
  const int64_t n = page.num_values();
  const uint8_t* p = page.data();
  const uint8_t* const end = p + page.size();
  if (n < 0 || n > (end - p) / 4) return nullptr;  // four length bytes a value at least
  auto offsets = arrow::AllocateBuffer((n + 1) * static_cast<int64_t>(sizeof(int32_t)), arrow::system_memory_pool());
  auto data = arrow::AllocateBuffer(end - p, arrow::system_memory_pool());
  if (!offsets.ok() || !data.ok()) return nullptr;
  auto* offset = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  uint8_t* bytes = (*data)->mutable_data();
  int32_t at = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (end - p < 4) return nullptr;
    uint32_t length;
    std::memcpy(&length, p, 4);
    p += 4;
    if (length > static_cast<size_t>(end - p)) return nullptr;
    offset[i] = at;
    std::memcpy(bytes + at, p, length);
    p += length;
    at += static_cast<int32_t>(length);
  }
  offset[n] = at;
  return std::make_shared<arrow::StringArray>(n, std::move(*offsets), std::move(*data));
}

}  // namespace

std::optional<std::shared_ptr<arrow::StringArray>> read_dictionary_indices(
    std::span<const std::shared_ptr<parquet::Page>> pages, int64_t rows, int32_t* indices,
    std::vector<uint32_t>& rows_of) {
  if (pages.empty() || pages[0]->type() != parquet::PageType::DICTIONARY_PAGE) return std::nullopt;
  std::shared_ptr<arrow::StringArray> dictionary =
      plain_dictionary(static_cast<const parquet::DictionaryPage&>(*pages[0]));
  if (!dictionary) return std::nullopt;
  const int64_t size = dictionary->length();
  if (size > std::numeric_limits<int32_t>::max()) return std::nullopt;
  // Room for every value of the widest index the dictionary needs (one bit
  // at least: writers give a dictionary of one value indices of width 1).
  uint32_t room = 2;
  while (room < size) room *= 2;
  rows_of.assign(room, 0);
  auto* out = reinterpret_cast<uint32_t*>(indices);
  int64_t done = 0;
  for (size_t i = 1; i < pages.size(); ++i) {
    if (pages[i]->type() != parquet::PageType::DATA_PAGE_V2) return std::nullopt;
    const auto& page = static_cast<const parquet::DataPageV2&>(*pages[i]);
    if (page.encoding() != parquet::Encoding::RLE_DICTIONARY && page.encoding() != parquet::Encoding::PLAIN_DICTIONARY) {
      return std::nullopt;
    }
    const int64_t values = page.num_values();
    const int64_t levels = page.definition_levels_byte_length();
    if (page.num_nulls() != 0 || page.repetition_levels_byte_length() != 0 || values < 0 || values > rows - done ||
        levels < 0 || levels > page.size()) {
      return std::nullopt;
    }
    const uint8_t* data = page.data();
    if (!all_present(data, data + levels, values)) return std::nullopt;
    if (!read_runs(data + levels, data + page.size(), values, room, out != nullptr ? out + done : nullptr,
                   rows_of.data())) {
      return std::nullopt;
    }
    done += values;
  }
  if (done != rows) return std::nullopt;
  for (size_t i = static_cast<size_t>(size); i < room; ++i) {
    if (rows_of[i] != 0) return std::nullopt;  // an index past the dictionary
  }
  rows_of.resize(static_cast<size_t>(size));
  return dictionary;
}

}  // namespace velkor::storage
