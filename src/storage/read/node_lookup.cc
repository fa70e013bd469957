// Snapshot::lookup_node: the point read of a node under a label, through
// the snapshot's l1 map, the session's node cache, then the memtable view
// and every node table whose key range holds the id.
#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include <arrow/array.h>
#include <arrow/io/interfaces.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/byte_size.h>
#include <parquet/metadata.h>

#include "core/profile.h"
#include "storage/namespace_paths.h"
#include "storage/read/snapshot.h"
#include "storage/read/written_label_def.h"
#include "storage/sst/arrow_bytes.h"
#include "storage/sst/node_page_lookup.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/node_table_range_reader.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

// A side-car claiming more than this (a damaged descriptor) gets no memory
// ahead of its read.
constexpr uint64_t kSideCarBufferLimit = 64u << 20;

// The decoded dictionary pages a table's read-ahead keeps, at most (and
// at most an eighth of the cache).
constexpr uint64_t kReadAheadDictionaryBytes = 8u << 20;

using TableVersion = std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>;

TableVersion from_row_state(NodeRowState state) {
  if (auto* tomb = std::get_if<NodeRowTombstone>(&state)) return std::pair{tomb->lsn, std::optional<NodeRecord>()};
  if (auto* live = std::get_if<NodeRowLive>(&state)) {
    NodeRecord record{core::NodeId(live->id), std::move(live->labels), std::move(live->properties), live->lsn,
                      live->schema_version};
    return std::pair{live->lsn, std::optional<NodeRecord>(std::move(record))};
  }
  return std::nullopt;
}

bool ids_sorted(const arrow::FixedSizeBinaryArray& ids) {
  for (int64_t i = 1; i < ids.length(); ++i) {
    if (std::memcmp(ids.GetValue(i - 1), ids.GetValue(i), 16) > 0) return false;
  }
  return true;
}

// Decodes row group `group` whole for the cache; nullopt when any column
// fails to decode or the id column is not what the lookup reads, so that
// the narrow read answers (and reports errors) as it always did.
std::optional<std::shared_ptr<const DecodedNodeGroup>> decode_group(const NodeSstReader& reader, int group) {
  auto batches = decode_node_sst_group(reader, group);
  if (!batches.ok()) return std::nullopt;
  DecodedNodeGroup decoded;
  for (const auto& batch : *batches) {
    int field = batch->schema()->GetFieldIndex(kNodeIdColumn);
    if (field < 0 || batch->column(field)->type_id() != arrow::Type::FIXED_SIZE_BINARY) return std::nullopt;
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(*batch->column(field));
    if (ids.byte_width() != 16) return std::nullopt;
    decoded.sorted.push_back(ids.null_count() == 0 && ids_sorted(ids));
  }
  decoded.batches = std::move(*batches);
  return std::make_shared<const DecodedNodeGroup>(std::move(decoded));
}

// The first row of `ids` holding `id`, or -1.
int64_t find_row(const arrow::FixedSizeBinaryArray& ids, bool sorted, const core::NodeId& id) {
  if (!sorted) {
    for (int64_t i = 0; i < ids.length(); ++i) {
      if (ids.IsValid(i) && std::memcmp(ids.GetValue(i), id.data(), 16) == 0) return i;
    }
    return -1;
  }
  int64_t lo = 0;
  int64_t hi = ids.length();
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(ids.GetValue(mid), id.data(), 16) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < ids.length() && std::memcmp(ids.GetValue(lo), id.data(), 16) == 0 ? lo : -1;
}

// The table reader's rule for an id that no group's bounds admit although
// bounds between groups could be damaged: the two groups around the gap it
// falls in (none when a group lacks bounds or the id is outside them all).
std::vector<size_t> gap_groups(const std::vector<NodeSstGroup>& groups, const core::NodeId& id) {
  int64_t below = -1;  // the last group whose minimum is at most the id
  for (size_t g = 0; g < groups.size(); ++g) {
    if (!groups[g].has_bounds) return {};
    const std::string& min = groups[g].min;
    if (std::memcmp(id.data(), min.data(), std::min<size_t>(min.size(), 16)) >= 0) below = static_cast<int64_t>(g);
  }
  if (below < 0 || static_cast<size_t>(below) + 1 >= groups.size()) return {};
  return {static_cast<size_t>(below), static_cast<size_t>(below) + 1};
}


// Bytes of a table read by ranges, one request each.
NodePageFetch ranged_pages(const NodeTableRangeReader& range) {
  return [&range](uint64_t start, uint64_t end) -> std::shared_ptr<arrow::Buffer> {
    if (start >= end || end > range.file_size) return nullptr;
    auto bytes = fetch_range(range, start, end);
    if (!bytes.ok() || bytes->size() != end - start) return nullptr;
    return std::make_shared<SharedBytesBuffer>(make_shared_bytes(std::move(*bytes)));
  };
}

// Bytes of a table read by ranges for its first lookup on a client, when
// its page index is not yet known: reads that fall in the footer's suffix
// (the page index, written just before the footer) come from it, and the
// first read inside a row group fetches that group's whole span with one
// request, as a whole-group read does, serving the row's other pages from
// it. So a cold lookup costs the side-car, the footer and one request;
// later lookups fetch single pages. Pages are copied out of the span, so
// that a kept page never holds the span alive. Where small reads are cheap
// (a local file), gathering costs more than it saves: other reads fetch
// single pages from the start.
NodePageFetch first_lookup_pages(const NodeTableRangeReader& range, NodeTableFooterSuffix suffix) {
  bool gather = !range.store->small_reads_are_cheap();
  auto file = gather ? node_table_range_file(range) : nullptr;
  NodePageFetch single = gather ? nullptr : ranged_pages(range);
  uint64_t size = range.file_size;
  return [file, single = std::move(single), size, suffix = std::move(suffix)](
             uint64_t start, uint64_t end) -> std::shared_ptr<arrow::Buffer> {
    if (start >= end || end > size) return nullptr;
    if (suffix.bytes && start >= suffix.start && end - suffix.start <= suffix.bytes->size()) {
      return std::make_shared<SharedBytesBuffer>(
          make_shared_bytes(suffix.bytes->substr(start - suffix.start, end - start)));
    }
    if (single) return single(start, end);
    auto read = file->ReadAt(static_cast<int64_t>(start), static_cast<int64_t>(end - start));
    if (!read.ok() || static_cast<uint64_t>((*read)->size()) != end - start) return nullptr;
    return std::make_shared<SharedBytesBuffer>(make_shared_bytes((*read)->ToString()));
  };
}

// Pages through the cache bundle's decoded-page cache.
NodePageSource cached_pages(SstCache& cache, const std::string& path, NodePageFetch fetch) {
  return NodePageSource{
      std::move(fetch),
      [&cache, &path](uint64_t offset) { return cache.node_pages().get(path, offset); },
      [&cache, &path](uint64_t offset, std::shared_ptr<const DecodedNodePage> page) {
        cache.node_pages_for_insert().insert(path, offset, std::move(page));
      }};
}

// Pages sliced out of a table held whole.
NodePageFetch held_pages(const SharedBytes& bytes) {
  return [&bytes](uint64_t start, uint64_t end) -> std::shared_ptr<arrow::Buffer> {
    if (start >= end || end > bytes->size()) return nullptr;
    return arrow::SliceBuffer(std::make_shared<SharedBytesBuffer>(bytes), static_cast<int64_t>(start),
                              static_cast<int64_t>(end - start));
  };
}

// The lookup page by page, with the table's page index parsed once per
// object; nullopt leaves it to the row-group read. Without `read_lsn` the
// row's lsn page is not read (the state carries LSN 0).
std::optional<StorageResult<NodeRowState>> paged_lookup(SstCache& cache, const std::string& path,
                                                        const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                        NodePageFetch fetch,
                                                        const core::LabelDef& def, const core::NodeId& id,
                                                        LabelNames dictionary, std::string_view scope, bool read_lsn,
                                                        const std::function<NodePageFetch()>& first_fetch = nullptr,
                                                        std::shared_ptr<const NodeTableArrowLayout> layout = nullptr) {
  std::shared_ptr<const NodePageIndex> index = cache.node_page_index_memo.get(path);
  if (!index) {
    // The table's first lookup here may read its bytes in another way.
    if (first_fetch) fetch = first_fetch();
    index = load_node_page_index(metadata, fetch, std::move(layout));
    if (!index) index = unusable_node_page_index();
    cache.node_page_index_memo.insert(path, index);
  }
  if (!node_page_index_usable(*index)) return std::nullopt;
  return find_node_by_pages(*index, cached_pages(cache, path, std::move(fetch)), def.properties, id.bytes(),
                            dictionary, scope, read_lsn);
}

}  // namespace

std::string Snapshot::decoded_group_key(const std::string& path, size_t g) { return path + '#' + std::to_string(g); }

std::shared_ptr<const std::vector<NodeSstGroup>> Snapshot::node_table_groups(
    const std::string& path, const SharedBytes& bytes, const core::LabelDef& def,
    std::optional<NodeSstReader>& reader) const {
  if (auto groups = sst_cache_->node_group_memo.get(path)) return groups;
  auto opened = open_node_sst(def, bytes);
  if (!opened.ok()) return nullptr;
  auto listed = node_sst_groups(*opened);
  if (!listed.ok()) return nullptr;
  reader = std::move(*opened);
  auto groups = std::make_shared<const std::vector<NodeSstGroup>>(std::move(*listed));
  sst_cache_->node_group_memo.insert(path, groups);
  return groups;
}

std::shared_ptr<const DecodedNodeGroup> Snapshot::decoded_node_group(const std::string& path, const SharedBytes& bytes,
                                                                    const core::LabelDef& def,
                                                                    const NodeSstGroup& group, size_t g,
                                                                    std::optional<NodeSstReader>& reader,
                                                                    bool use_once) const {
  std::string key = decoded_group_key(path, g);
  if (auto decoded = sst_cache_->node_groups().get(key)) return decoded;
  DecodedCache<DecodedNodeGroup>& cache = sst_cache_->node_groups_for_insert();
  // A group whose uncompressed size, or whose decoded form once built,
  // outweighs the whole budget is not kept; a lookup then reads it
  // narrowly, a scan decodes it for its own use.
  bool oversized = !cache.fits(key.size() + static_cast<uint64_t>(std::max<int64_t>(group.decoded_bytes, 0))) ||
                   sst_cache_->oversized_node_groups.get(key) != nullptr;
  if (oversized && !use_once) return nullptr;
  if (!reader) {
    auto opened = open_node_sst(def, bytes);
    if (!opened.ok()) return nullptr;
    reader = std::move(*opened);
  }
  core::profile::record("Snapshot::decoded_node_group.decoded", 0);
  auto fresh = decode_group(*reader, static_cast<int>(g));
  if (!fresh) return nullptr;
  std::shared_ptr<const DecodedNodeGroup> decoded = std::move(*fresh);
  if (oversized) return decoded;
  uint64_t weight = 0;
  for (const auto& batch : decoded->batches) weight += arrow::util::TotalBufferSize(*batch);
  if (cache.fits(key.size() + weight)) {
    cache.insert(std::move(key), decoded, weight);
  } else {
    sst_cache_->oversized_node_groups.insert(key, std::make_shared<const bool>(true));
  }
  return decoded;
}

// The point lookup over a table held whole in memory: its row groups are
// decoded once into the cache bundle's decoded-group cache, so later
// lookups in the same group cost a binary search and one row's decoding
// instead of every column's dictionary and data page. nullopt leaves the
// lookup to the narrow read (no cache, a group the budget cannot hold, or a
// group that does not decode whole); with `memory_only` also a table or
// group not yet parsed and decoded, which then is left as it is.
std::optional<StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>>>
Snapshot::lookup_in_decoded_groups(const SstDescriptor& table, const std::string& path, const SharedBytes& bytes,
                                   const core::LabelDef& def, const core::NodeId& id, bool memory_only) const {
  if (!sst_cache_) return std::nullopt;
  std::optional<NodeSstReader> reader;
  std::shared_ptr<const std::vector<NodeSstGroup>> groups =
      memory_only ? sst_cache_->node_group_memo.get(path) : node_table_groups(path, bytes, def, reader);
  if (!groups) return std::nullopt;
  std::vector<size_t> candidates;
  for (size_t g = 0; g < groups->size(); ++g) {
    if ((*groups)[g].may_hold(id.bytes())) candidates.push_back(g);
  }
  if (candidates.empty()) candidates = gap_groups(*groups, id);
  for (size_t g : candidates) {
    const NodeSstGroup& group = (*groups)[g];
    std::shared_ptr<const DecodedNodeGroup> decoded =
        memory_only ? sst_cache_->node_groups().get(decoded_group_key(path, g))
                    : decoded_node_group(path, bytes, def, group, g, reader, false);
    if (!decoded) return std::nullopt;
    for (size_t b = 0; b < decoded->batches.size(); ++b) {
      const arrow::RecordBatch& batch = *decoded->batches[b];
      const auto& ids =
          static_cast<const arrow::FixedSizeBinaryArray&>(*batch.column(batch.schema()->GetFieldIndex(kNodeIdColumn)));
      int64_t row = find_row(ids, decoded->sorted[b], id);
      if (row < 0) continue;
      auto state = decode_node_row_at(batch, row, id.bytes(), def.properties, label_dict().names(), table.scope);
      if (!state.ok()) return std::nullopt;
      return StorageResult<TableVersion>(from_row_state(std::move(*state)));
    }
  }
  return StorageResult<TableVersion>(TableVersion());
}

// A table's first lookups read single pages: decoding a whole row group for
// the decoded-group cache pays off only once lookups repeat.
std::optional<StorageResult<TableVersion>> Snapshot::lookup_first_by_pages(const SstDescriptor& table,
                                                                          const std::string& path,
                                                                          const SharedBytes& bytes,
                                                                          const core::LabelDef& def,
                                                                          const core::NodeId& id,
                                                                          TableLsn& lsn) const {
  if (!sst_cache_ || !sst_cache_->page_first_lookup(path)) return std::nullopt;
  if (auto decoded = lookup_in_decoded_groups(table, path, bytes, def, id, /*memory_only=*/true)) return decoded;
  std::shared_ptr<parquet::FileMetaData> metadata =
      std::const_pointer_cast<parquet::FileMetaData>(sst_cache_->node_reader_memo.get(path));
  if (!metadata) {
    auto parsed = node_table_metadata(table.path, bytes);
    if (!parsed.ok()) return std::nullopt;  // the row-group read reports it
    metadata = std::move(*parsed);
    sst_cache_->node_reader_memo.insert(path, metadata);
  }
  // Where each row group is one page, a page costs what the group does.
  bool paged = false;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    paged = paged || metadata->RowGroup(g)->num_rows() > kNodeWriteBatchRows;
  }
  if (!paged) return std::nullopt;
  NodePageFetch fetch = held_pages(bytes);
  auto found = paged_lookup(*sst_cache_, path, metadata, fetch, def, id, label_dict().names(), table.scope,
                            lsn.wanted == NodeLsn::kExact);
  if (!found) return std::nullopt;
  if (!found->ok()) return StorageResult<TableVersion>(core::Err(std::move(*found).error()));
  lsn.omitted = lsn.wanted == NodeLsn::kOmitted;
  return StorageResult<TableVersion>(from_row_state(std::move(**found)));
}

StorageResult<core::LabelDef> Snapshot::table_label_def(const SstDescriptor& table, const SharedBytes& bytes) const {
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  if (sst_cache_) {
    if (auto memo = sst_cache_->written_label_memo.get(path)) return *memo;
  }
  // Checked once per object: the memo below holds only checked tables.
  VELKOR_ASSIGN_OR_RETURN(auto metadata, node_table_metadata(table.path, bytes));
  VELKOR_ASSIGN_OR_RETURN(auto file_schema, node_table_arrow_schema(*metadata));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, written_label_def(*file_schema, label_def_or_empty(schema(), table.scope)));
  VELKOR_TRY(check_node_table(table.path, table, bytes->size(), *metadata, *file_schema, def.properties));
  if (sst_cache_) {
    // The checked footer serves the table's paged lookups without a second parse.
    if (!sst_cache_->node_reader_memo.get(path)) sst_cache_->node_reader_memo.insert(path, metadata);
    sst_cache_->written_label_memo.insert(path, std::make_shared<const core::LabelDef>(def));
  }
  return def;
}

StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>> Snapshot::lookup_in_table(
    const SstDescriptor& table, const core::NodeId& id, TableLsn& lsn) const {
  lsn.omitted = false;
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  if (table.size_bytes >= ranged_read_threshold_) return ranged_node_table_read(table, path, id, lsn);
  VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, fetch_object_cached(table));
  VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, table_label_def(table, bytes));
  if (auto paged = lookup_first_by_pages(table, path, bytes, def, id, lsn)) return std::move(*paged);
  if (auto decoded = lookup_in_decoded_groups(table, path, bytes, def, id)) return std::move(*decoded);
  VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
  VELKOR_ASSIGN_OR_RETURN(NodeRowState state, find_node_in_sst(reader, reader.label.properties, id.bytes(),
                                                               label_dict().names(), table.scope));
  return from_row_state(std::move(state));
}

struct Snapshot::RangedNodeTable {
  NodeTableRangeReader range;
  std::shared_ptr<parquet::FileMetaData> metadata;
  bool memoised = false;         // the footer came from the memo, checked before
  NodeTableFooterSuffix suffix;  // the bytes the footer read fetched (none from the memo)
  std::shared_ptr<const core::LabelDef> written;
  std::shared_ptr<const NodeTableArrowLayout> layout;  // when the checks ran now
};

StorageResult<std::optional<std::pair<uint64_t, std::optional<NodeRecord>>>> Snapshot::ranged_node_table_read(
    const SstDescriptor& table, const std::string& path, const core::NodeId& id, TableLsn& lsn) const {
  if (sst_cache_) {
    if (SharedBytes bytes = sst_cache_->lookup(path)) {
      VELKOR_ASSIGN_OR_RETURN(core::LabelDef def, table_label_def(table, bytes));
      VELKOR_ASSIGN_OR_RETURN(NodeSstReader reader, open_node_sst(def, bytes));
      VELKOR_ASSIGN_OR_RETURN(NodeRowState state, find_node_in_sst(reader, reader.label.properties, id.bytes(),
                                                                   label_dict().names(), table.scope));
      return from_row_state(std::move(state));
    }
  }
  VELKOR_ASSIGN_OR_RETURN(RangedNodeTable opened, open_ranged_node_table(table, path));
  const core::LabelDef& def = *opened.written;
  if (sst_cache_) {
    auto paged = paged_lookup(*sst_cache_, path, opened.metadata, ranged_pages(opened.range), def, id,
                              label_dict().names(), table.scope, lsn.wanted == NodeLsn::kExact,
                              [&] { return first_lookup_pages(opened.range, std::move(opened.suffix)); },
                              std::move(opened.layout));
    if (paged) {
      VELKOR_ASSIGN_OR_RETURN(NodeRowState state, std::move(*paged));
      if (!opened.memoised) sst_cache_->node_reader_memo.insert(path, opened.metadata);
      lsn.omitted = lsn.wanted == NodeLsn::kOmitted;
      return from_row_state(std::move(state));
    }
  }
  auto file = node_table_range_file(opened.range);
  VELKOR_ASSIGN_OR_RETURN(NodeRowState state, find_node_in_sst_ranged(file, opened.metadata, def.properties, id.bytes(),
                                                                      label_dict().names(), table.scope));
  if (sst_cache_) sst_cache_->node_reader_memo.insert(path, opened.metadata);
  return from_row_state(std::move(state));
}

StorageResult<Snapshot::RangedNodeTable> Snapshot::open_ranged_node_table(const SstDescriptor& table,
                                                                          const std::string& path) const {
  std::shared_ptr<const parquet::FileMetaData> memo = sst_cache_ ? sst_cache_->node_reader_memo.get(path) : nullptr;
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  RangedNodeTable opened{NodeTableRangeReader{view_.ns.store, *parsed, table.size_bytes,
                                              std::const_pointer_cast<parquet::FileMetaData>(memo)}};
  opened.memoised = memo != nullptr;
  opened.metadata = opened.range.metadata;
  if (!opened.metadata) {
    auto fetched = fetch_node_sst_metadata(opened.range, &opened.suffix);
    if (!fetched.ok()) {
      return core::Err(StorageError::invariant("parquet open async " + path + ": " + fetched.error().message()));
    }
    opened.metadata = std::move(fetched).value();
    opened.range.metadata = opened.metadata;
  }
  // The written definition is worked out and checked once per object: the
  // memo holds only tables whose checks passed.
  opened.written = sst_cache_ ? sst_cache_->written_label_memo.get(path) : nullptr;
  if (!opened.written || !memo) {
    // Read once for the checks below and the page index.
    opened.layout = node_table_arrow_layout(*opened.metadata);
    std::shared_ptr<arrow::Schema> file_schema;
    if (opened.layout) {
      file_schema = node_table_layout_schema(*opened.layout);
    } else {
      VELKOR_ASSIGN_OR_RETURN(file_schema, node_table_arrow_schema(*opened.metadata));  // says why it does not read
    }
    VELKOR_ASSIGN_OR_RETURN(core::LabelDef def,
                            written_label_def(*file_schema, label_def_or_empty(schema(), table.scope)));
    if (!memo) {
      VELKOR_TRY(check_node_table(table.path, table, table.size_bytes, *opened.metadata, *file_schema,
                                  def.properties));
    }
    VELKOR_TRY(check_node_table_field_count(path, *file_schema, def.properties));
    opened.written = std::make_shared<const core::LabelDef>(std::move(def));
    if (sst_cache_) sst_cache_->written_label_memo.insert(path, opened.written);
  }
  return opened;
}

std::optional<int64_t> Snapshot::node_table_row(const SstDescriptor& table, const core::NodeId& id) const {
  return node_table_rows(table, std::span(&id, 1)).front();
}

std::vector<std::optional<int64_t>> Snapshot::node_table_rows(const SstDescriptor& table,
                                                              std::span<const core::NodeId> ids) const {
  std::vector<std::optional<int64_t>> out(ids.size());
  if (!sst_cache_ || table.kind != SstKind::kNodes || ids.empty()) return out;
  auto path = sst_object_path(table.path);
  if (!path.ok()) return out;
  auto find_each = [&](const NodePageIndex& index, const NodePageSource& source) {
    for (size_t k = 0; k < ids.size(); ++k) out[k] = find_node_row_by_pages(index, source, ids[k].bytes());
  };
  std::shared_ptr<const NodePageIndex> index = sst_cache_->node_page_index_memo.get(*path);
  if (index && !node_page_index_usable(*index)) return out;
  if (table.size_bytes < ranged_read_threshold_) {
    // Held whole: the pages are sliced out of the cached bytes.
    auto bytes = fetch_object_cached(table);
    if (!bytes.ok()) return out;
    if (!index) {
      if (!table_label_def(table, *bytes).ok()) return out;  // checks the table once
      auto metadata = std::const_pointer_cast<parquet::FileMetaData>(sst_cache_->node_reader_memo.get(*path));
      if (!metadata) return out;
      index = load_node_page_index(std::move(metadata), held_pages(*bytes));
      if (!index) index = unusable_node_page_index();
      sst_cache_->node_page_index_memo.insert(*path, index);
      if (!node_page_index_usable(*index)) return out;
    }
    find_each(*index, cached_pages(*sst_cache_, *path, held_pages(*bytes)));
    return out;
  }
  auto opened = open_ranged_node_table(table, *path);
  if (!opened.ok()) return out;
  if (!index) {
    index = load_node_page_index(opened->metadata, first_lookup_pages(opened->range, std::move(opened->suffix)),
                                 std::move(opened->layout));
    if (!index) index = unusable_node_page_index();
    sst_cache_->node_page_index_memo.insert(*path, index);
    if (!opened->memoised) sst_cache_->node_reader_memo.insert(*path, opened->metadata);
    if (!node_page_index_usable(*index)) return out;
  }
  find_each(*index, cached_pages(*sst_cache_, *path, ranged_pages(opened->range)));
  return out;
}

void Snapshot::read_ahead_node_table(const SstDescriptor& table) const {
  if (!sst_cache_ || table.kind != SstKind::kNodes) return;
  auto path = sst_object_path(table.path);
  if (!path.ok()) return;
  // Each step fills the memo the lookup would; a failure leaves it empty,
  // so the lookup meets the fault again and reports it.
  if (table.bloom) (void)probe_sst_bloom(table, core::NodeId());
  if (sst_cache_->node_page_index_memo.get(*path)) return;
  auto opened = open_ranged_node_table(table, *path);
  if (!opened.ok()) return;
  std::shared_ptr<const NodePageIndex> index = load_node_page_index(
      opened->metadata, first_lookup_pages(opened->range, std::move(opened->suffix)), std::move(opened->layout));
  if (!index) index = unusable_node_page_index();
  parse_node_page_groups(*index);
  sst_cache_->node_page_index_memo.insert(*path, index);
  if (!opened->memoised) sst_cache_->node_reader_memo.insert(*path, opened->metadata);
  // A row group's dictionaries are most of what its first lookup decodes.
  read_node_page_dictionaries(*index, cached_pages(*sst_cache_, *path, ranged_pages(opened->range)),
                              std::min(kReadAheadDictionaryBytes, sst_cache_->capacity() / 8));
}

StorageResult<Snapshot::NodeTableFooter> Snapshot::node_table_footer(const SstDescriptor& table) const {
  VELKOR_ASSIGN_OR_RETURN(std::string path, sst_object_path(table.path));
  VELKOR_ASSIGN_OR_RETURN(RangedNodeTable opened, open_ranged_node_table(table, path));
  if (sst_cache_ && !opened.memoised) sst_cache_->node_reader_memo.insert(path, opened.metadata);
  return NodeTableFooter{opened.metadata, opened.written, opened.range};
}

StorageResult<std::optional<NodeRecord>> Snapshot::lookup_node(std::string_view label, const core::NodeId& id,
                                                               NodeLsn lsn) const {
  return lookup_node_as(label, id, lsn);
}

StorageResult<std::optional<NodeRecord>> Snapshot::lookup_node_any_label(const core::NodeId& id, NodeLsn lsn) const {
  return lookup_node_as(std::nullopt, id, lsn);
}

namespace {
// A label-free lookup is cached under a key that starts with a NUL byte,
// which no label name written through the API carries.
std::string lookup_label_key(std::optional<std::string_view> label) {
  return label ? std::string(*label) : std::string("\0*", 2);
}
}  // namespace

std::optional<CachedNode> Snapshot::held_lookup(const L1Key& key) const {
  {
    std::lock_guard lock(l1_mutex_);
    if (!l1_nodes_.empty()) {
      if (auto found = l1_nodes_.find(key); found != l1_nodes_.end()) {
        core::profile::record("Snapshot::lookup_node.l1_hit", 0);
        return found->second;
      }
    }
  }
  if (!node_cache_) return std::nullopt;
  std::optional<CachedNode> hit = node_cache_->get(NodeCacheKey{node_cache_version(key.id), key.label, key.id});
  if (hit) {
    core::profile::record("Snapshot::lookup_node.l2_hit", 0);
    std::lock_guard lock(l1_mutex_);
    l1_nodes_.insert_or_assign(key, *hit);
  }
  return hit;
}

std::optional<CachedNode> Snapshot::held_lookup(const L1Key& key, NodeLsn lsn) const {
  // An exact answer serves every caller; one read without its LSN only
  // callers that asked for none.
  if (auto exact = held_lookup(key)) return exact;
  if (lsn == NodeLsn::kExact) return std::nullopt;
  return held_lookup(L1Key{lsn_omitted_cache_label(key.label), key.id});
}

std::optional<CachedNode> Snapshot::cached_node_any_label(const core::NodeId& id, NodeLsn lsn) const {
  return held_lookup(L1Key{lookup_label_key(std::nullopt), id}, lsn);
}

StorageResult<std::optional<NodeRecord>> Snapshot::lookup_node_as(std::optional<std::string_view> label,
                                                                   const core::NodeId& id, NodeLsn lsn) const {
  core::profile::ProfileSpan span("Snapshot::lookup_node");
  L1Key key{lookup_label_key(label), id};
  if (auto held = held_lookup(key, lsn)) return std::move(*held);

  TableVersion best;
  size_t versions = 0;        // sources holding a version of the id
  bool lsn_omitted = false;   // some version's LSN was not read
  {
    core::profile::ProfileSpan by_id("Snapshot::lookup_node_by_id");
    if (const MemEntry* entry = view_.find(MemKey::node(id))) {
      VELKOR_ASSIGN_OR_RETURN(std::optional<NodeRecord> record, decode_mem_node(id, *entry));
      best = std::pair{entry->lsn, std::move(record)};
      ++versions;
    }
    for (size_t position : node_sst_candidates(sst_index(), ssts(), id.bytes())) {
      const SstDescriptor& table = ssts()[position];
      std::optional<StorageResult<TableVersion>> read;
      TableLsn table_lsn{lsn};
      if (overlaps_side_car_check(table)) {
        // A large table's first lookup from a local directory: its side-car
        // is read and checked on another thread while this one reads the
        // table; the side-car's answer then counts as if it had come first
        // (an error from it, or "absent", drops the table's own answer).
        // The other thread is one of the client's kept scan threads when
        // they are free: no thread is started, and when none wakes in time
        // (a busy machine) this thread checks the side-car itself instead
        // of waiting for one to be scheduled.
        try {
          // The side-car's memory comes from this thread's heap, whose pages
          // earlier reads have touched: a new thread's would be fresh pages,
          // each faulted in on first write.
          std::string buffer;
          buffer.reserve(std::min<uint64_t>(table.bloom->size_bytes, kSideCarBufferLimit));
          std::optional<StorageResult<bool>> side_car;
          const std::thread::id caller = std::this_thread::get_id();
          std::function<void()> both = [&] {
            if (std::this_thread::get_id() == caller) {
              read = in_node_table(table.path, lookup_in_table(table, id, table_lsn));
            } else {
              side_car = probe_sst_bloom(table, id, &buffer);
            }
          };
          if (sst_cache_->node_scans().threads().try_run(1, both)) {
            if (!side_car) side_car = probe_sst_bloom(table, id, &buffer);  // no helper took it
          } else {
            auto started = std::async(std::launch::async,
                                      [this, &table, &id, &buffer] { return probe_sst_bloom(table, id, &buffer); });
            read = in_node_table(table.path, lookup_in_table(table, id, table_lsn));
            side_car = started.get();
          }
          VELKOR_ASSIGN_OR_RETURN(bool may_hold, std::move(*side_car));
          if (!may_hold) continue;
        } catch (const std::system_error&) {
          read.reset();  // no thread to be had: one after the other
        }
      }
      if (!read) {
        VELKOR_ASSIGN_OR_RETURN(bool may_hold, probe_sst_bloom(table, id));
        if (!may_hold) continue;
        read = in_node_table(table.path, lookup_in_table(table, id, table_lsn));
      }
      VELKOR_ASSIGN_OR_RETURN(TableVersion version, std::move(*read));
      if (!version) continue;
      ++versions;
      lsn_omitted = lsn_omitted || table_lsn.omitted;
      if (!best || version->first > best->first) best = std::move(version);
    }
  }
  // Versions from several sources are ordered by their LSNs, so they are
  // read after all (the pages already read come from the page cache).
  if (lsn_omitted && versions > 1) return lookup_node_as(label, id, NodeLsn::kExact);
  return remember_lookup(std::move(key), !label, std::move(best), lsn_omitted);
}

bool Snapshot::overlaps_side_car_check(const SstDescriptor& table) const {
  if (!sst_cache_ || !table.bloom || table.size_bytes < ranged_read_threshold_ ||
      !view_.ns.store->small_reads_are_cheap()) {
    return false;
  }
  auto side_car = sst_object_path(table.bloom->path);
  return side_car.ok() && !sst_cache_->bloom_memo.get(*side_car);
}

CachedNode Snapshot::remember_lookup(L1Key key, bool any_label, TableVersion best, bool lsn_omitted) const {
  CachedNode answer;
  if (best && best->second && (any_label || best->second->has_label(key.label))) answer = std::move(best->second);
  // An absence read without LSNs is the exact answer too.
  if (lsn_omitted && answer) key.label = lsn_omitted_cache_label(key.label);
  {
    std::lock_guard lock(l1_mutex_);
    l1_nodes_.insert_or_assign(key, answer);
  }
  if (node_cache_) node_cache_->insert(NodeCacheKey{node_cache_version(key.id), std::move(key.label), key.id}, answer);
  return answer;
}

}  // namespace velkor::storage
