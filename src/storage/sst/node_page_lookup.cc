// Adapter between the paged lookup and Parquet C++: Parquet exceptions end
// here as "cannot answer" (see the header).
#include "storage/sst/node_page_lookup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/column_page.h>
#include <parquet/column_reader.h>
#include <parquet/exception.h>
#include <parquet/metadata.h>
#include <parquet/page_index.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_page_runs.h"
#include "storage/sst/node_row_cells.h"
#include "storage/sst/row_group_selection.h"
#include "storage/sst/single_page_decode.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {

struct NodePageGroup {
  int64_t rows = 0;
  std::vector<std::vector<parquet::PageLocation>> pages;  // per leaf column
  std::vector<std::string> id_mins;                       // per node_id page
  std::vector<std::string> id_maxes;
  std::vector<bool> id_null_pages;
  // Per leaf column, its chunk's metadata, made once: each making parses
  // and allocates.
  std::vector<std::shared_ptr<const parquet::ColumnChunkMetaData>> chunks;
  // The node_id chunk's statistics, encoded once: whether it has bounds,
  // and whether the column index agrees with them (id_page_index_agrees).
  bool has_id_bounds = false;
  std::string id_min;
  std::string id_max;
  bool id_pages_agree = false;
};

// A row group's pages, parsed from the index bytes by the first lookup
// that needs them: a lookup reads one group, so a table's first lookup
// need not parse every group's offset indexes.
struct LazyNodePageGroup {
  std::once_flag once;
  std::optional<NodePageGroup> group;  // nullopt: its index does not line up
};

struct NodePageIndex {
  std::shared_ptr<parquet::FileMetaData> metadata;  // null: not usable
  std::shared_ptr<arrow::Schema> schema;            // as the Arrow reader derives it
  std::shared_ptr<parquet::arrow::SchemaManifest> manifest;
  int id_column = -1;  // leaf index of node_id
  int id_field = -1;   // top-level field of node_id
  int lsn_field = -1;  // top-level field of lsn, when it is a UInt64 column
  std::shared_ptr<arrow::Array> lsn_placeholder;  // one row, 0: stands for an lsn cell not read
  // Per group, from the footer: its rows and node_id chunk bounds (the
  // fields of NodePageGroup that need no page index).
  std::vector<NodePageGroup> bounds;
  std::string span;  // the page index bytes, which start at span_start
  uint64_t span_start = 0;
  std::unique_ptr<LazyNodePageGroup[]> groups;
};

struct NodeTableArrowLayout {
  std::shared_ptr<parquet::arrow::SchemaManifest> manifest;
  std::shared_ptr<arrow::Schema> schema;
};

std::shared_ptr<const NodeTableArrowLayout> node_table_arrow_layout(const parquet::FileMetaData& metadata) {
  try {
    auto manifest = std::make_shared<parquet::arrow::SchemaManifest>();
    if (!parquet::arrow::SchemaManifest::Make(metadata.schema(), node_table_schema_metadata(metadata),
                                              parquet::default_arrow_reader_properties(), manifest.get())
             .ok()) {
      return nullptr;
    }
    // The Arrow schema as FromParquetSchema derives it, from the manifest
    // just made rather than a second one (each decodes the stored schema).
    std::vector<std::shared_ptr<arrow::Field>> fields;
    for (const parquet::arrow::SchemaField& field : manifest->schema_fields) {
      if (!field.field) return nullptr;
      fields.push_back(field.field);
    }
    auto schema = arrow::schema(std::move(fields), manifest->origin_schema ? manifest->origin_schema->metadata()
                                                                            : metadata.key_value_metadata());
    return std::make_shared<const NodeTableArrowLayout>(NodeTableArrowLayout{std::move(manifest), std::move(schema)});
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<arrow::Schema> node_table_layout_schema(const NodeTableArrowLayout& layout) { return layout.schema; }

namespace {

// A page index larger than this is not worth one request; such a table is
// read by row groups.
constexpr uint64_t kMaxIndexSpan = 64u << 20;

int64_t page_rows(const std::vector<parquet::PageLocation>& pages, size_t p, int64_t group_rows) {
  return (p + 1 < pages.size() ? pages[p + 1].first_row_index : group_rows) - pages[p].first_row_index;
}

// The chunk's pages are contiguous from its first data page to its end,
// start at row 0 and ascend within the group.
bool pages_fill_chunk(const parquet::ColumnChunkMetaData& chunk, const std::vector<parquet::PageLocation>& pages,
                      int64_t group_rows) {
  if (pages.empty() || pages[0].first_row_index != 0 || pages[0].offset != chunk.data_page_offset()) return false;
  int64_t start = chunk.data_page_offset();
  if (chunk.has_dictionary_page()) {
    int64_t dict = chunk.dictionary_page_offset();
    if (dict <= 0 || dict >= start) return false;
    start = dict;
  }
  for (size_t p = 0; p < pages.size(); ++p) {
    if (pages[p].compressed_page_size <= 0) return false;
    if (p + 1 < pages.size()) {
      if (pages[p].offset + pages[p].compressed_page_size != pages[p + 1].offset) return false;
      if (pages[p].first_row_index >= pages[p + 1].first_row_index) return false;
    }
  }
  if (pages.back().first_row_index >= group_rows) return false;
  return pages.back().offset + pages.back().compressed_page_size == start + chunk.total_compressed_size();
}

bool same_rows(const std::vector<parquet::PageLocation>& a, const std::vector<parquet::PageLocation>& b) {
  if (a.size() != b.size()) return false;
  for (size_t p = 0; p < a.size(); ++p) {
    if (a[p].first_row_index != b[p].first_row_index) return false;
  }
  return true;
}

const NodePageGroup* group_pages(const NodePageIndex& index, int g);

std::shared_ptr<const NodePageIndex> parse_index(std::shared_ptr<parquet::FileMetaData> metadata,
                                                 const arrow::Buffer& span, uint64_t span_start,
                                                 std::shared_ptr<const NodeTableArrowLayout> layout) {
  auto index = std::make_shared<NodePageIndex>();
  const parquet::SchemaDescriptor& schema = *metadata->schema();
  index->id_column = find_leaf_column(*metadata, kNodeIdColumn);
  if (index->id_column < 0) return nullptr;
  const parquet::ColumnDescriptor& id_descr = *schema.Column(index->id_column);
  if (id_descr.physical_type() != parquet::Type::FIXED_LEN_BYTE_ARRAY || id_descr.type_length() != 16 ||
      id_descr.max_repetition_level() != 0) {
    return nullptr;
  }
  if (!layout) layout = node_table_arrow_layout(*metadata);
  if (!layout) return nullptr;
  std::shared_ptr<arrow::Schema> arrow_schema = layout->schema;
  auto manifest = layout->manifest;
  index->id_field = arrow_schema->GetFieldIndex(kNodeIdColumn);
  if (index->id_field < 0) return nullptr;
  int lsn_field = arrow_schema->GetFieldIndex(kLsnColumn);
  if (lsn_field >= 0 && arrow_schema->field(lsn_field)->type()->id() == arrow::Type::UINT64) {
    arrow::UInt64Builder placeholder(row_cell_pool());
    std::shared_ptr<arrow::Array> cell;
    if (placeholder.Append(0).ok() && placeholder.Finish(&cell).ok()) {
      index->lsn_field = lsn_field;
      index->lsn_placeholder = std::move(cell);
    }
  }

  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    auto group = metadata->RowGroup(g);
    NodePageGroup out;
    out.rows = group->num_rows();
    auto stats = group->ColumnChunk(index->id_column)->statistics();
    if (stats && stats->HasMinMax()) {
      out.has_id_bounds = true;
      out.id_min = stats->EncodeMin();
      out.id_max = stats->EncodeMax();
    }
    index->bounds.push_back(std::move(out));
  }
  index->span.assign(reinterpret_cast<const char*>(span.data()), static_cast<size_t>(span.size()));
  index->span_start = span_start;
  index->groups = std::make_unique<LazyNodePageGroup[]>(index->bounds.size());
  index->metadata = std::move(metadata);
  index->schema = std::move(arrow_schema);
  index->manifest = std::move(manifest);
  // Groups are read when a lookup first needs them: one whose pages are not
  // cut the way this lookup reads them (a writer other than ours) is then
  // left to the row-group read, as a damaged one is.
  return index;
}

// Group `g`'s pages from the index bytes, checked as a whole table's
// were: nullopt when they do not line up.
std::optional<NodePageGroup> parse_group(const NodePageIndex& index, int g) {
  const parquet::FileMetaData& metadata = *index.metadata;
  const parquet::SchemaDescriptor& schema = *metadata.schema();
  auto bytes_at = [&](const parquet::IndexLocation& at) -> const uint8_t* {
    if (at.offset < 0 || at.length <= 0) return nullptr;
    uint64_t start = static_cast<uint64_t>(at.offset);
    if (start < index.span_start || start + static_cast<uint64_t>(at.length) > index.span_start + index.span.size()) {
      return nullptr;
    }
    return reinterpret_cast<const uint8_t*>(index.span.data()) + (start - index.span_start);
  };
  const parquet::ReaderProperties& properties = node_table_reader_properties();
  auto group = metadata.RowGroup(g);
  NodePageGroup out = index.bounds[g];
  int flat = -1;  // the first flat column, whose page rows all flat columns share
  for (int c = 0; c < schema.num_columns(); ++c) {
    auto chunk = group->ColumnChunk(c);
    auto at = chunk->GetOffsetIndexLocation();
    const uint8_t* bytes = at ? bytes_at(*at) : nullptr;
    if (!bytes) return std::nullopt;
    auto offsets = parquet::OffsetIndex::Make(bytes, static_cast<uint32_t>(at->length), properties);
    std::vector<parquet::PageLocation> pages = offsets->page_locations();
    if (!pages_fill_chunk(*chunk, pages, out.rows)) return std::nullopt;
    out.pages.push_back(std::move(pages));
    out.chunks.push_back(std::move(chunk));
    if (schema.Column(c)->max_repetition_level() == 0) {
      if (flat >= 0 && !same_rows(out.pages[flat], out.pages.back())) return std::nullopt;
      if (flat < 0) flat = c;
    }
  }
  const parquet::ColumnDescriptor& id_descr = *schema.Column(index.id_column);
  auto bounds_at = group->ColumnChunk(index.id_column)->GetColumnIndexLocation();
  const uint8_t* bounds_bytes = bounds_at ? bytes_at(*bounds_at) : nullptr;
  if (!bounds_bytes) return std::nullopt;
  auto bounds =
      parquet::ColumnIndex::Make(id_descr, bounds_bytes, static_cast<uint32_t>(bounds_at->length), properties);
  out.id_mins = bounds->encoded_min_values();
  out.id_maxes = bounds->encoded_max_values();
  out.id_null_pages = bounds->null_pages();
  size_t n = out.pages[index.id_column].size();
  if (out.id_mins.size() != n || out.id_maxes.size() != n || out.id_null_pages.size() != n) return std::nullopt;
  if (out.has_id_bounds) {
    out.id_pages_agree = id_page_index_agrees(out.id_min, out.id_max, out.pages[index.id_column], out.id_mins,
                                              out.id_maxes, out.id_null_pages, out.rows);
  }
  return out;
}

// Group `g`'s pages, parsed once per index (safe from any thread); null
// when they cannot be read.
const NodePageGroup* group_pages(const NodePageIndex& index, int g) {
  LazyNodePageGroup& lazy = index.groups[g];
  std::call_once(lazy.once, [&] {
    try {
      lazy.group = parse_group(index, g);
    } catch (const std::exception&) {
      lazy.group.reset();
    }
  });
  return lazy.group ? &*lazy.group : nullptr;
}

}  // namespace

struct DecodedNodePage {
  std::shared_ptr<parquet::Page> page;
  // For a plain dictionary of length-prefixed byte arrays: where each value
  // starts, so that a lookup finds its value without walking the values
  // before it; empty otherwise.
  std::vector<uint32_t> value_starts;
  // For a plain page of 16-byte node ids: the first eight bytes (as a
  // big-endian number) of every kIdFenceRows-th id. A search reads these
  // few lines, which stay hot across seeks, and then one stretch of
  // kIdFenceRows ids, instead of lines all over a page that is cold.
  std::vector<uint64_t> id_fences;
};

uint64_t decoded_node_page_weight(const DecodedNodePage& page) {
  return 64 + static_cast<uint64_t>(std::max<int64_t>(page.page->size(), 0)) + 4 * page.value_starts.size() +
         8 * page.id_fences.size();
}

namespace {

// Serves pages already decoded to a column reader.
class HeldPageReader : public parquet::PageReader {
 public:
  explicit HeldPageReader(std::vector<std::shared_ptr<const DecodedNodePage>> pages) : pages_(std::move(pages)) {}
  std::shared_ptr<parquet::Page> NextPage() override {
    return next_ < pages_.size() ? pages_[next_++]->page : nullptr;
  }
  void set_max_page_header_size(uint32_t) override {}

 private:
  std::vector<std::shared_ptr<const DecodedNodePage>> pages_;
  size_t next_ = 0;
};

constexpr int64_t kIdFenceRows = 64;

// An id's first and last eight bytes as numbers: ids order as the pairs do.
uint64_t id_word(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  return __builtin_bswap64(word);
}

// The ids of a plain, null-free v2 page of `rows` 16-byte values; null for
// a page of another kind.
const uint8_t* plain_page_ids(const parquet::Page& page, int64_t rows) {
  if (page.type() != parquet::PageType::DATA_PAGE_V2) return nullptr;
  const auto& v2 = static_cast<const parquet::DataPageV2&>(page);
  if (v2.encoding() != parquet::Encoding::PLAIN || v2.num_nulls() != 0 || v2.num_values() != rows ||
      v2.repetition_levels_byte_length() != 0 || v2.definition_levels_byte_length() < 0) {
    return nullptr;
  }
  int64_t at = v2.definition_levels_byte_length();
  if (at > v2.size() || v2.size() - at != rows * 16) return nullptr;
  return v2.data() + at;
}

// A decoded page as it is kept: a plain dictionary of byte arrays with the
// start of each value (none when its values do not fill it exactly); a
// plain page of node ids with its fences.
DecodedNodePage kept_page(const parquet::ColumnChunkMetaData& chunk, std::shared_ptr<parquet::Page> page) {
  DecodedNodePage out{std::move(page), {}, {}};
  if (out.page->type() == parquet::PageType::DATA_PAGE_V2 && chunk.type() == parquet::Type::FIXED_LEN_BYTE_ARRAY &&
      chunk.path_in_schema()->ToDotString() == kNodeIdColumn) {
    const int64_t rows = static_cast<const parquet::DataPageV2&>(*out.page).num_values();
    if (const uint8_t* ids = plain_page_ids(*out.page, rows)) {
      out.id_fences.reserve(static_cast<size_t>((rows + kIdFenceRows - 1) / kIdFenceRows));
      for (int64_t row = 0; row < rows; row += kIdFenceRows) out.id_fences.push_back(id_word(ids + row * 16));
    }
    return out;
  }
  if (out.page->type() != parquet::PageType::DICTIONARY_PAGE || chunk.type() != parquet::Type::BYTE_ARRAY) return out;
  const auto& dict = static_cast<const parquet::DictionaryPage&>(*out.page);
  if ((dict.encoding() != parquet::Encoding::PLAIN && dict.encoding() != parquet::Encoding::PLAIN_DICTIONARY) ||
      dict.num_values() <= 0 || dict.size() > UINT32_MAX) {
    return out;
  }
  const uint8_t* bytes = dict.data();
  uint64_t size = static_cast<uint64_t>(dict.size());
  std::vector<uint32_t> starts;
  starts.reserve(static_cast<size_t>(dict.num_values()));
  uint64_t at = 0;
  while (at < size && starts.size() < static_cast<size_t>(dict.num_values())) {
    if (size - at < 4) return out;
    uint64_t length = uint64_t{bytes[at]} | uint64_t{bytes[at + 1]} << 8 | uint64_t{bytes[at + 2]} << 16 |
                      uint64_t{bytes[at + 3]} << 24;
    if (length > size - at - 4) return out;
    starts.push_back(static_cast<uint32_t>(at));
    at += 4 + length;
  }
  if (starts.size() == static_cast<size_t>(dict.num_values())) out.value_starts = std::move(starts);
  return out;
}

// The one page in [start, end), decompressed and CRC-verified by Parquet's
// page reader, from the source's cache or fetched and offered to it. A
// data page's own header must give the row count the offset index does
// (`rows`).
std::shared_ptr<const DecodedNodePage> decoded_page(const NodePageSource& source,
                                                    const parquet::ColumnChunkMetaData& chunk,
                                                    const parquet::ColumnDescriptor& descr, uint64_t start,
                                                    uint64_t end, bool dictionary, int64_t rows) {
  const bool flat = descr.max_repetition_level() == 0;
  if (source.kept) {
    if (auto held = source.kept(start)) return held;
  }
  std::shared_ptr<arrow::Buffer> bytes = source.fetch(start, end);
  if (!bytes) return nullptr;
  const PageLevels levels{descr.max_definition_level(), descr.max_repetition_level()};
  std::string damage;
  if (auto page = decode_single_page(bytes, chunk.compression(),
                                     node_table_decode_properties().page_checksum_verification(), dictionary, rows,
                                     &levels, &damage)) {
    auto decoded = std::make_shared<const DecodedNodePage>(kept_page(chunk, std::move(page)));
    if (source.keep) source.keep(start, decoded);
    return decoded;
  }
  // A page whose header disagrees with its bytes is not handed to a reader
  // that trusts the header: the row-group read checks and reports it.
  if (!damage.empty()) return nullptr;
  // A page the direct decoder does not read, or one that fails its checks:
  // Parquet's page reader reads it, or says why not.
  std::unique_ptr<parquet::PageReader> pager =
      parquet::PageReader::Open(std::make_shared<arrow::io::BufferReader>(bytes), chunk.num_values(),
                                chunk.compression(), node_table_decode_properties());
  pager->set_data_page_filter([rows, flat](const parquet::DataPageStats& stats) {
    bool counted = stats.num_rows ? *stats.num_rows == rows : flat && stats.num_values == rows;
    if (!counted) throw parquet::ParquetException("page header disagrees with the offset index");
    return false;
  });
  std::shared_ptr<parquet::Page> page = pager->NextPage();
  if (!page) return nullptr;
  bool is_dictionary = page->type() == parquet::PageType::DICTIONARY_PAGE;
  bool is_data = page->type() == parquet::PageType::DATA_PAGE || page->type() == parquet::PageType::DATA_PAGE_V2;
  if (dictionary ? !is_dictionary : !is_data) return nullptr;
  if (pager->NextPage()) return nullptr;  // the span holds more than one page
  auto decoded = std::make_shared<const DecodedNodePage>(kept_page(chunk, std::move(page)));
  if (source.keep) source.keep(start, decoded);
  return decoded;
}

// The pages a read of page `page` of leaf `column` in group `g` needs: the
// chunk's dictionary page when it has one, then that data page; empty when
// one cannot be had.
std::vector<std::shared_ptr<const DecodedNodePage>> page_with_dictionary(const NodePageIndex& index,
                                                                         const NodePageSource& source, int g,
                                                                         int column, size_t page) {
  const NodePageGroup* group = group_pages(index, g);
  if (!group) return {};
  const parquet::ColumnChunkMetaData* chunk = group->chunks[column].get();
  const std::vector<parquet::PageLocation>& pages = group->pages[column];
  const parquet::PageLocation& at = pages[page];
  const parquet::ColumnDescriptor& descr = *index.metadata->schema()->Column(column);
  std::vector<std::shared_ptr<const DecodedNodePage>> held;
  if (chunk->has_dictionary_page()) {
    auto dict = decoded_page(source, *chunk, descr, static_cast<uint64_t>(chunk->dictionary_page_offset()),
                             static_cast<uint64_t>(pages[0].offset), true, 0);
    if (!dict) return {};
    held.push_back(std::move(dict));
  }
  uint64_t start = static_cast<uint64_t>(at.offset);
  auto data = decoded_page(source, *chunk, descr, start, start + static_cast<uint64_t>(at.compressed_page_size), false,
                           page_rows(pages, page, group->rows));
  if (!data) return {};
  held.push_back(std::move(data));
  return held;
}

std::shared_ptr<parquet::ColumnReader> column_reader(const NodePageIndex& index, int column,
                                                     std::vector<std::shared_ptr<const DecodedNodePage>> held) {
  if (held.empty()) return nullptr;
  return parquet::ColumnReader::Make(index.metadata->schema()->Column(column),
                                     std::make_unique<HeldPageReader>(std::move(held)));
}

// The bytes of one plain value of a leaf column: 4 or 8 for numbers, the
// declared length for fixed-size byte arrays, 0 for length-prefixed byte
// arrays; nullopt for a type the paged read leaves to the whole-group read.
std::optional<int64_t> plain_value_width(const parquet::ColumnDescriptor& descr) {
  switch (descr.physical_type()) {
    case parquet::Type::INT32:
    case parquet::Type::FLOAT:
      return 4;
    case parquet::Type::INT64:
    case parquet::Type::DOUBLE:
      return 8;
    case parquet::Type::FIXED_LEN_BYTE_ARRAY:
      if (descr.type_length() <= 0) return std::nullopt;
      return descr.type_length();
    case parquet::Type::BYTE_ARRAY:
      return 0;
    default:
      return std::nullopt;
  }
}

// The cell of the row `rows_before` rows into a flat column's v2 page,
// read where it lies (definition levels and dictionary indices by their
// run headers, plain values by position) and handed back as a page of that
// one value, so that the column reader decodes one value instead of
// skipping to it and decoding the whole dictionary; null for a page of
// another kind, which is then read from its start.
std::shared_ptr<const DecodedNodePage> one_value_page(const parquet::ColumnDescriptor& descr,
                                                      const std::vector<std::shared_ptr<const DecodedNodePage>>& held,
                                                      int64_t rows_before) {
  const parquet::Page& page = *held.back()->page;
  if (page.type() != parquet::PageType::DATA_PAGE_V2 || descr.max_repetition_level() != 0) return nullptr;
  const auto& v2 = static_cast<const parquet::DataPageV2&>(page);
  bool boolean = descr.physical_type() == parquet::Type::BOOLEAN;
  if (boolean && (v2.encoding() != parquet::Encoding::PLAIN || held.size() != 1)) return nullptr;
  std::optional<int64_t> known = boolean ? std::optional<int64_t>(0) : plain_value_width(descr);
  if (!known) return nullptr;
  int64_t width = *known;  // 0: length-prefixed byte arrays (or a boolean's bit)
  int16_t max_def = descr.max_definition_level();
  int64_t levels_length = v2.definition_levels_byte_length();
  if (max_def > 1 || v2.repetition_levels_byte_length() != 0 || levels_length < 0 || levels_length > v2.size() ||
      rows_before < 0 || rows_before >= v2.num_values()) {
    return nullptr;
  }
  std::span<const uint8_t> body(v2.data(), static_cast<size_t>(v2.size()));
  DefinedRank row{true, rows_before};
  if (max_def == 1 && v2.num_nulls() != 0) {
    auto found = defined_rank(body.first(static_cast<size_t>(levels_length)), rows_before);
    if (!found) return nullptr;
    row = *found;
  }
  std::span<const uint8_t> values = body.subspan(static_cast<size_t>(levels_length));

  // The value's bytes as PLAIN encodes them, from the page or its dictionary.
  std::string_view value;
  auto plain_at = [&](std::span<const uint8_t> plain, int64_t i) -> bool {
    if (width == 0) {
      auto found = plain_byte_array_at(plain, i);
      if (found) value = *found;
      return found.has_value();
    }
    if (i < 0 || static_cast<uint64_t>(i + 1) * static_cast<uint64_t>(width) > plain.size()) return false;
    value = std::string_view(reinterpret_cast<const char*>(plain.data()) + i * width, static_cast<size_t>(width));
    return true;
  };
  if (row.defined && boolean) {
    // Plain booleans are bits, first value lowest; one value is one byte.
    if (row.rank < 0 || static_cast<uint64_t>(row.rank / 8) >= values.size()) return nullptr;
    value = (values[static_cast<size_t>(row.rank / 8)] >> (row.rank % 8)) & 1 ? std::string_view("\x01", 1)
                                                                               : std::string_view("\x00", 1);
  } else if (row.defined) {
    if (v2.encoding() == parquet::Encoding::PLAIN) {
      if (!plain_at(values, row.rank)) return nullptr;
    } else if (v2.encoding() == parquet::Encoding::RLE_DICTIONARY ||
               v2.encoding() == parquet::Encoding::PLAIN_DICTIONARY) {
      if (held.size() != 2 || values.empty()) return nullptr;
      const parquet::Page& dict_page = *held.front()->page;
      if (dict_page.type() != parquet::PageType::DICTIONARY_PAGE) return nullptr;
      const auto& dict = static_cast<const parquet::DictionaryPage&>(dict_page);
      if (dict.encoding() != parquet::Encoding::PLAIN && dict.encoding() != parquet::Encoding::PLAIN_DICTIONARY) {
        return nullptr;
      }
      auto index = hybrid_value_at(values.subspan(1), values[0], row.rank);
      if (!index || *index >= static_cast<uint32_t>(std::max(dict.num_values(), 0))) return nullptr;
      const std::vector<uint32_t>& starts = held.front()->value_starts;
      if (width == 0 && !starts.empty()) {
        // The value's start is known: read its length there (checked when
        // the starts were found).
        if (*index >= starts.size()) return nullptr;
        const uint8_t* at = dict.data() + starts[*index];
        uint32_t length = uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
        value = std::string_view(reinterpret_cast<const char*>(at), 4 + size_t{length});
      } else if (!plain_at(std::span<const uint8_t>(dict.data(), static_cast<size_t>(dict.size())), *index)) {
        return nullptr;
      }
    } else {
      return nullptr;
    }
  }
  // A definition level run of one value (RLE header 2, then the level).
  std::string bytes;
  if (max_def == 1) bytes = row.defined ? std::string("\x02\x01", 2) : std::string("\x02\x00", 2);
  int32_t levels = static_cast<int32_t>(bytes.size());
  bytes.append(value);
  auto buffer = std::make_shared<SharedBytesBuffer>(make_shared_bytes(std::move(bytes)));
  auto one = std::make_shared<parquet::DataPageV2>(buffer, 1, row.defined ? 0 : 1, 1, parquet::Encoding::PLAIN,
                                                   levels, 0, buffer->size(), false);
  return std::make_shared<const DecodedNodePage>(DecodedNodePage{std::move(one)});
}

// The record `rows_before` records into a list column's v2 page (one
// level of repetition), read where it lies: its levels are found by
// walking the repetition and definition level runs, its values by their
// rank among the page's values; handed back as a page of that one record.
// Null for a page of another kind, which is then read from its start.
std::shared_ptr<const DecodedNodePage> one_record_page(const parquet::ColumnDescriptor& descr,
                                                       const std::vector<std::shared_ptr<const DecodedNodePage>>& held,
                                                       int64_t rows_before) {
  const parquet::Page& page = *held.back()->page;
  if (page.type() != parquet::PageType::DATA_PAGE_V2 || descr.max_repetition_level() != 1) return nullptr;
  const auto& v2 = static_cast<const parquet::DataPageV2&>(page);
  int16_t max_def = descr.max_definition_level();
  // Lists hold numbers only (float vectors, label ids).
  std::optional<int64_t> known = plain_value_width(descr);
  if (!known || *known == 0 || descr.physical_type() == parquet::Type::FIXED_LEN_BYTE_ARRAY) return nullptr;
  int64_t width = *known;
  int64_t rep_length = v2.repetition_levels_byte_length();
  int64_t def_length = v2.definition_levels_byte_length();
  int64_t levels = v2.num_values();
  if (max_def < 1 || max_def > 7 || rep_length <= 0 || def_length < 0 || rep_length + def_length > v2.size() ||
      rows_before < 0 || levels <= 0) {
    return nullptr;
  }
  std::span<const uint8_t> body(v2.data(), static_cast<size_t>(v2.size()));
  std::span<const uint8_t> reps = body.first(static_cast<size_t>(rep_length));
  std::span<const uint8_t> defs = body.subspan(static_cast<size_t>(rep_length), static_cast<size_t>(def_length));
  std::span<const uint8_t> values = body.subspan(static_cast<size_t>(rep_length + def_length));
  int def_width = max_def >= 4 ? 3 : max_def >= 2 ? 2 : 1;

  // The record's levels are [start, end): from its repetition level 0 to
  // the next one.
  int64_t start = -1;
  int64_t end = levels;
  int64_t records = 0;
  int64_t at = 0;
  bool bad = false;
  bool read = visit_hybrid(reps, 1, levels, [&](uint32_t value, int64_t count) {
    if (value > 1) {
      bad = true;
      return false;
    }
    if (value == 0) {
      if (start >= 0) {
        end = at;
        return false;
      }
      if (records + count > rows_before) {
        start = at + (rows_before - records);
        if (start + 1 < at + count) {
          end = start + 1;
          return false;
        }
      }
      records += count;
    }
    at += count;
    return true;
  });
  if (!read || bad || start < 0) return nullptr;

  // The record's definition levels, and how many values lie before it.
  std::vector<uint8_t> record_defs;
  int64_t rank = 0;
  at = 0;
  read = visit_hybrid(defs, def_width, end, [&](uint32_t value, int64_t count) {
    if (value > static_cast<uint32_t>(max_def)) {
      bad = true;
      return false;
    }
    int64_t before = std::clamp<int64_t>(start - at, 0, count);
    if (value == static_cast<uint32_t>(max_def)) rank += before;
    for (int64_t i = before; i < count; ++i) record_defs.push_back(static_cast<uint8_t>(value));
    at += count;
    return true;
  });
  if (!read || bad || static_cast<int64_t>(record_defs.size()) != end - start) return nullptr;

  // Levels as RLE runs of one level each, then the record's plain values.
  std::string bytes;
  for (int64_t i = start; i < end; ++i) bytes += std::string{'\x02', static_cast<char>(i == start ? 0 : 1)};
  int32_t rep_bytes = static_cast<int32_t>(bytes.size());
  int32_t nulls = 0;
  for (uint8_t def : record_defs) {
    bytes += std::string{'\x02', static_cast<char>(def)};
    nulls += def < max_def ? 1 : 0;
  }
  int32_t def_bytes = static_cast<int32_t>(bytes.size()) - rep_bytes;
  const parquet::DictionaryPage* dict = nullptr;
  std::span<const uint8_t> dict_values;
  if (v2.encoding() == parquet::Encoding::RLE_DICTIONARY || v2.encoding() == parquet::Encoding::PLAIN_DICTIONARY) {
    if (held.size() != 2 || values.empty() || held.front()->page->type() != parquet::PageType::DICTIONARY_PAGE) {
      return nullptr;
    }
    dict = static_cast<const parquet::DictionaryPage*>(held.front()->page.get());
    if (dict->encoding() != parquet::Encoding::PLAIN && dict->encoding() != parquet::Encoding::PLAIN_DICTIONARY) {
      return nullptr;
    }
    dict_values = std::span<const uint8_t>(dict->data(), static_cast<size_t>(dict->size()));
  } else if (v2.encoding() != parquet::Encoding::PLAIN) {
    return nullptr;
  }
  int64_t present = 0;
  for (uint8_t def : record_defs) present += def == max_def ? 1 : 0;
  for (int64_t v = rank; v < rank + present; ++v) {
    std::span<const uint8_t> from = values;
    int64_t i = v;
    if (dict) {
      auto index = hybrid_value_at(values.subspan(1), values[0], v);
      if (!index || *index >= static_cast<uint32_t>(std::max(dict->num_values(), 0))) return nullptr;
      from = dict_values;
      i = *index;
    }
    if (static_cast<uint64_t>(i + 1) * static_cast<uint64_t>(width) > from.size()) return nullptr;
    bytes.append(reinterpret_cast<const char*>(from.data()) + i * width, static_cast<size_t>(width));
  }
  auto buffer = std::make_shared<SharedBytesBuffer>(make_shared_bytes(std::move(bytes)));
  auto one = std::make_shared<parquet::DataPageV2>(buffer, static_cast<int32_t>(end - start), nulls, 1,
                                                   parquet::Encoding::PLAIN, def_bytes, rep_bytes, buffer->size(),
                                                   false);
  return std::make_shared<const DecodedNodePage>(DecodedNodePage{std::move(one)});
}

struct IdWords {
  uint64_t high;
  uint64_t low;
};

bool id_below(const uint8_t* row, const IdWords& key) {
  const uint64_t high = id_word(row);
  return high != key.high ? high < key.high : id_word(row + 8) < key.low;
}

// The first of `rows` ascending 16-byte ids not below `id`. A page is cold
// in the processor's caches when a seek meets it, so what counts is the
// lines a search touches. Random ids lie nearly evenly: each step guesses
// where the id would lie between the bounds found so far, then probes a
// little way past the guess on the side the id lies, by about the spread
// such a guess has (the square root of the rows between), which brackets
// the id in a range of that size. A few steps narrow 8,192 rows to a
// line. A step that does not halve the range is followed by a bisection,
// so ids that lie unevenly take at most about three times a bisection's
// probes.
int64_t first_id_not_below(const uint8_t* ids, int64_t rows, const IdBytes& id) {
  const IdWords key{id_word(id.data()), id_word(id.data() + 8)};
  int64_t lo = 0;
  int64_t hi = rows;  // rows before lo are below the id, rows from hi on are not
  auto below = [&](int64_t row) { return id_below(ids + row * 16, key); };
  auto narrow = [&](int64_t row) {
    if (below(row)) {
      lo = row + 1;
    } else {
      hi = row;
    }
  };
  while (hi - lo > 8) {
    const int64_t before = hi - lo;
    const uint64_t first = id_word(ids + lo * 16);
    const uint64_t last = id_word(ids + (hi - 1) * 16);
    int64_t guess = lo;
    if (key.high > last) {
      guess = hi - 1;
    } else if (key.high > first) {
      guess = lo + static_cast<int64_t>(static_cast<double>(key.high - first) / static_cast<double>(last - first) *
                                        static_cast<double>(hi - 1 - lo));
      guess = std::clamp<int64_t>(guess, lo, hi - 1);
    }
    const auto spread = std::max<int64_t>(4, static_cast<int64_t>(std::sqrt(static_cast<double>(before))));
    const bool after = below(guess);
    if (after) {
      lo = guess + 1;
    } else {
      hi = guess;
    }
    const int64_t past = after ? guess + spread : guess - spread;
    if (lo <= past && past < hi) narrow(past);
    if (2 * (hi - lo) > before && hi - lo > 8) narrow(lo + (hi - lo) / 2);
  }
  while (lo < hi && below(lo)) ++lo;
  return lo;
}

// The row of `id` among the `rows` ids of a plain, null-free v2 page of
// 16-byte ids, found by a search where they lie (the page's CRC was
// verified as it was decompressed; rows are sorted by id), within the
// stretch its fences give when it has them; -1 when the page does not hold
// it; nullopt for a page of another kind, which is decoded instead.
std::optional<int64_t> search_plain_ids(const DecodedNodePage& page, int64_t rows, const IdBytes& id) {
  const uint8_t* ids = plain_page_ids(*page.page, rows);
  if (ids == nullptr) return std::nullopt;
  auto found = [&](int64_t row) -> int64_t {
    return row < rows && std::memcmp(ids + row * 16, id.data(), 16) == 0 ? row : -1;
  };
  const std::vector<uint64_t>& fences = page.id_fences;
  if (static_cast<int64_t>(fences.size()) != (rows + kIdFenceRows - 1) / kIdFenceRows) {
    return found(first_id_not_below(ids, rows, id));
  }
  // A fence below the id's first word is a row below the id; one above it
  // is a row not below it (rows of the same first word may lie on either
  // side of the id).
  const IdWords key{id_word(id.data()), id_word(id.data() + 8)};
  const auto below = std::lower_bound(fences.begin(), fences.end(), key.high) - fences.begin();
  const auto above = std::upper_bound(fences.begin(), fences.end(), key.high) - fences.begin();
  const int64_t lo = below > 0 ? (below - 1) * kIdFenceRows + 1 : 0;
  const int64_t hi = above < static_cast<int64_t>(fences.size()) ? above * kIdFenceRows : rows;
  if (hi - lo > 2 * kIdFenceRows || lo == hi) return found(lo + first_id_not_below(ids + lo * 16, hi - lo, id));
  // One stretch: the guess between the fences around it (no id line read
  // for them) lands a few rows from the id, which a walk from it reaches
  // in the guess's line or the next.
  const double start = below > 0 ? static_cast<double>(fences[below - 1]) : 0.0;
  const double end = above < static_cast<int64_t>(fences.size()) ? static_cast<double>(fences[above]) : 0x1p64;
  const double share = end > start ? (static_cast<double>(key.high) - start) / (end - start) : 0.0;
  const int64_t before = lo - 1;  // the row of the fence below (none: -1)
  int64_t row = std::clamp<int64_t>(before + static_cast<int64_t>(share * static_cast<double>(hi - before)), lo, hi - 1);
  if (id_below(ids + row * 16, key)) {
    ++row;
    while (row < hi && id_below(ids + row * 16, key)) ++row;
  } else {
    while (row > lo && !id_below(ids + (row - 1) * 16, key)) --row;
  }
  return found(row);
}

// The row of `id` in id page `p` of group `g`: -1 when absent, nullopt when
// the page cannot be read.
std::optional<int64_t> find_in_id_page(const NodePageIndex& index, const NodePageSource& source, int g, size_t p,
                                       int64_t rows, const IdBytes& id) {
  auto held = page_with_dictionary(index, source, g, index.id_column, p);
  if (held.empty()) return std::nullopt;
  if (held.size() == 1) {
    if (auto row = search_plain_ids(*held[0], rows, id)) return row;
  }
  auto reader = column_reader(index, index.id_column, std::move(held));
  std::optional<int64_t> found = scan_id_page(*reader, rows, id);
  return found ? *found : -1;
}


// The row groups to search, by the node_id chunk statistics, with the gap
// rule of the whole-table read (node_sst_reader.cc); nullopt when a group
// has no bounds.
std::optional<std::vector<int>> candidate_groups(const NodePageIndex& index, const IdBytes& id) {
  std::vector<int> out;
  int below = -1;
  int count = static_cast<int>(index.bounds.size());
  for (int g = 0; g < count; ++g) {
    const NodePageGroup& group = index.bounds[g];
    if (!group.has_id_bounds) return std::nullopt;
    const std::string& min = group.id_min;
    if (std::memcmp(id.data(), min.data(), std::min<size_t>(min.size(), 16)) >= 0) below = g;
    if (compare_to_bound(id, min) >= 0 && compare_to_bound(id, group.id_max) <= 0) out.push_back(g);
  }
  if (out.empty() && below >= 0 && below + 1 < count) out = {below, below + 1};
  return out;
}

std::optional<StorageResult<NodeRowState>> find_body(const NodePageIndex& index, const NodePageSource& source,
                                                     std::span<const core::PropertyDefRepr> properties,
                                                     const IdBytes& id, LabelNames dictionary,
                                                     std::string_view label_name, bool read_lsn) {
  std::optional<std::vector<int>> groups = candidate_groups(index, id);
  if (!groups) return std::nullopt;
  for (int g : *groups) {
    const NodePageGroup* parsed = group_pages(index, g);
    if (!parsed) return std::nullopt;
    const NodePageGroup& group = *parsed;
    const auto& pages = group.pages[index.id_column];
    if (!group.id_pages_agree) return std::nullopt;
    for (size_t p : id_pages_admitting(group.id_mins, group.id_maxes, id)) {
      std::optional<int64_t> found = find_in_id_page(index, source, g, p, page_rows(pages, p, group.rows), id);
      if (!found) return std::nullopt;
      if (*found < 0) continue;
      int64_t row = pages[p].first_row_index + *found;
      std::vector<std::shared_ptr<arrow::Array>> columns;
      for (int f = 0; f < index.schema->num_fields(); ++f) {
        std::shared_ptr<arrow::Array> cell;
        if (f == index.id_field) {
          cell = id_cell(index.schema->field(f)->type(), id);
        } else if (f == index.lsn_field && !read_lsn) {
          cell = index.lsn_placeholder;
        } else {
          const parquet::arrow::SchemaField& field = index.manifest->schema_fields[f];
          int column = leaf_column_of(field);
          if (column < 0) return std::nullopt;
          const auto& leaf_pages = group.pages[column];
          auto after = std::upper_bound(leaf_pages.begin(), leaf_pages.end(), row,
                                        [](int64_t r, const parquet::PageLocation& l) { return r < l.first_row_index; });
          size_t page = static_cast<size_t>(after - leaf_pages.begin()) - 1;
          auto held = page_with_dictionary(index, source, g, column, page);
          if (held.empty()) return std::nullopt;
          int64_t rows_before = row - leaf_pages[page].first_row_index;
          const parquet::ColumnDescriptor& descr = *index.metadata->schema()->Column(column);
          auto one = descr.max_repetition_level() == 0 ? one_value_page(descr, held, rows_before)
                                                       : one_record_page(descr, held, rows_before);
          if (one) {
            held = {std::move(one)};
            rows_before = 0;
          }
          auto reader = column_reader(index, column, std::move(held));
          auto read = read_column_cell(*reader, rows_before, field);
          if (read) cell = std::move(*read);
        }
        if (!cell || cell->length() != 1 || !cell->type()->Equals(*index.schema->field(f)->type())) {
          return std::nullopt;
        }
        columns.push_back(std::move(cell));
      }
      RecordBatches batch{arrow::RecordBatch::Make(index.schema, 1, std::move(columns))};
      return decode_node_row(batch, id, properties, dictionary, label_name);
    }
  }
  return StorageResult<NodeRowState>(NodeRowState(NodeRowAbsent{}));
}

}  // namespace

std::shared_ptr<const NodePageIndex> unusable_node_page_index() { return std::make_shared<const NodePageIndex>(); }

bool node_page_index_usable(const NodePageIndex& index) { return index.metadata != nullptr; }

std::optional<std::pair<uint64_t, uint64_t>> node_page_index_span(const parquet::FileMetaData& metadata) {
  try {
    int id_column = find_leaf_column(metadata, kNodeIdColumn);
    if (id_column < 0 || metadata.num_row_groups() == 0) return std::nullopt;
    uint64_t start = UINT64_MAX;
    uint64_t end = 0;
    auto add = [&](const std::optional<parquet::IndexLocation>& at) {
      if (!at || at->offset < 0 || at->length <= 0) return false;
      start = std::min(start, static_cast<uint64_t>(at->offset));
      end = std::max(end, static_cast<uint64_t>(at->offset) + static_cast<uint64_t>(at->length));
      return true;
    };
    for (int g = 0; g < metadata.num_row_groups(); ++g) {
      auto group = metadata.RowGroup(g);
      for (int c = 0; c < group->num_columns(); ++c) {
        if (!add(group->ColumnChunk(c)->GetOffsetIndexLocation())) return std::nullopt;
      }
      if (!add(group->ColumnChunk(id_column)->GetColumnIndexLocation())) return std::nullopt;
    }
    if (start >= end || end - start > kMaxIndexSpan) return std::nullopt;
    return std::pair{start, end};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<const NodePageIndex> parse_node_page_index(std::shared_ptr<parquet::FileMetaData> metadata,
                                                           const arrow::Buffer& span, uint64_t span_start,
                                                           std::shared_ptr<const NodeTableArrowLayout> layout) {
  try {
    return parse_index(std::move(metadata), span, span_start, std::move(layout));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::shared_ptr<const NodePageIndex> load_node_page_index(std::shared_ptr<parquet::FileMetaData> metadata,
                                                          const NodePageFetch& fetch,
                                                          std::shared_ptr<const NodeTableArrowLayout> layout) {
  if (!metadata) return nullptr;
  auto span = node_page_index_span(*metadata);
  if (!span) return nullptr;
  auto bytes = fetch(span->first, span->second);
  if (!bytes || static_cast<uint64_t>(bytes->size()) != span->second - span->first) return nullptr;
  return parse_node_page_index(std::move(metadata), *bytes, span->first, std::move(layout));
}

void parse_node_page_groups(const NodePageIndex& index) {
  if (!index.metadata) return;
  for (int g = 0; g < index.metadata->num_row_groups(); ++g) (void)group_pages(index, g);
}

void read_node_page_dictionaries(const NodePageIndex& index, const NodePageSource& source, uint64_t budget) {
  if (!index.metadata || !source.keep || budget == 0) return;
  uint64_t decoded = 0;
  try {
    for (int g = 0; g < index.metadata->num_row_groups(); ++g) {
      const NodePageGroup* group = group_pages(index, g);
      if (!group) continue;
      auto row_group = index.metadata->RowGroup(g);
      for (int column = 0; column < row_group->num_columns(); ++column) {
        auto chunk = row_group->ColumnChunk(column);
        if (!chunk->has_dictionary_page() || group->pages[column].empty()) continue;
        const uint64_t start = static_cast<uint64_t>(chunk->dictionary_page_offset());
        const uint64_t end = static_cast<uint64_t>(group->pages[column][0].offset);
        if (end <= start) continue;
        auto page = decoded_page(source, *chunk, *index.metadata->schema()->Column(column), start, end, true, 0);
        if (!page) continue;
        decoded += decoded_node_page_weight(*page);
        if (decoded >= budget) return;
      }
    }
  } catch (const std::exception&) {
    // A footer Parquet cannot walk: the lookups find out for themselves.
  }
}

std::optional<int64_t> find_node_row_by_pages(const NodePageIndex& index, const NodePageSource& source,
                                              const IdBytes& id) {
  try {
    if (!index.metadata) return std::nullopt;
    std::optional<std::vector<int>> groups = candidate_groups(index, id);
    if (!groups) return std::nullopt;
    for (int g : *groups) {
      const NodePageGroup* group = group_pages(index, g);
      if (!group || !group->id_pages_agree) return std::nullopt;
      const auto& pages = group->pages[index.id_column];
      for (size_t p : id_pages_admitting(group->id_mins, group->id_maxes, id)) {
        std::optional<int64_t> found = find_in_id_page(index, source, g, p, page_rows(pages, p, group->rows), id);
        if (!found) return std::nullopt;
        if (*found < 0) continue;
        int64_t before = 0;  // the rows of the groups before
        for (int earlier = 0; earlier < g; ++earlier) before += index.bounds[earlier].rows;
        return before + pages[p].first_row_index + *found;
      }
    }
    return -1;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<StorageResult<NodeRowState>> find_node_by_pages(const NodePageIndex& index, const NodePageSource& source,
                                                              std::span<const core::PropertyDefRepr> properties,
                                                              const IdBytes& id, LabelNames dictionary,
                                                              std::string_view label_name, bool read_lsn) {
  try {
    return find_body(index, source, properties, id, dictionary, label_name, read_lsn);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velkor::storage
