#include "storage/read/row_aligned_degrees.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/profile.h"
#include "storage/manifest/loaded_manifest.h"
#include "core/node_id.h"
#include "storage/read/adjacency_builder.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/adjacency_degrees.h"
#include "storage/read/derived_object_fetch.h"
#include "storage/read/label_nodes_in_place.h"
#include "storage/read/label_projected_scan.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/partner_label_index.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/snapshot.h"
#include "storage/read/partner_ranged_read.h"
#include "storage/read/spread_reads.h"
#include "storage/read/sst_cache.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_degrees.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_ranged.h"
#include "storage/sst/edges/partner_ranks_file.h"
#include "storage/sst/edges/row_degrees_file.h"

namespace velkor::storage {
namespace {

constexpr size_t kHeaderBytes = sizeof(uint64_t);
// Ranges the keys are split into for the walk, and the count below which
// they are not.
constexpr size_t kParts = 4;
constexpr size_t kSplitFrom = 1 << 16;

uint64_t big_endian(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

static_assert(sizeof(core::NodeId) == 16, "rows' ids are walked as 16-byte keys");

unsigned __int128 key_at(const uint8_t* p) {
  return static_cast<unsigned __int128>(big_endian(p)) << 64 | big_endian(p + 8);
}

bool same_id(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

// The rows' ids as stored (16 bytes each, most significant first,
// ascending), and which rows are live: from a label index entry listing
// every row, or from the decoded rows.
class RowIds {
 public:
  explicit RowIds(LabelIds listed) : listed_(std::move(listed)), ids_(listed_.first()), size_(listed_.count) {}
  explicit RowIds(std::shared_ptr<const NodeTableRows> rows)
      : rows_(std::move(rows)), ids_(rows_->ids.front().data()), size_(rows_->size()) {}

  size_t size() const { return size_; }
  const uint8_t* id(size_t r) const { return ids_ + r * 16; }
  bool live(size_t r) const { return rows_ == nullptr || rows_->tombstones[r] == 0; }

 private:
  LabelIds listed_;
  std::shared_ptr<const NodeTableRows> rows_;
  const uint8_t* ids_ = nullptr;
  size_t size_ = 0;
};

// The first row whose id is not below `key`.
size_t first_row_from(const RowIds& rows, unsigned __int128 key) {
  size_t low = 0;
  size_t high = rows.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (key_at(rows.id(mid)) < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Walks keys [first, end) of `keys` beside the rows: writes each key's
// degree at its row (when `degrees` and `out` are given) and returns how
// many keys name no live row.
uint64_t walk(const PackedNodeKeys& keys, const PackedNodeDegrees* degrees, size_t first, size_t end,
              const RowIds& rows, uint8_t* out) {
  if (first == end) return 0;
  const size_t n = rows.size();
  size_t r = first_row_from(rows, keys.key(first));
  uint64_t strays = 0;
  for (size_t i = first; i < end; ++i) {
    const uint8_t* key = keys.key_bytes(i);
    // Most keys are the next row's id: equal bytes, no order needed.
    if (r < n && !same_id(rows.id(r), key)) {
      const unsigned __int128 wanted = key_at(key);
      while (r < n && key_at(rows.id(r)) < wanted) ++r;
    }
    if (r == n || !same_id(rows.id(r), key) || !rows.live(r)) {
      ++strays;
      continue;
    }
    if (degrees != nullptr) {
      const uint32_t degree = degrees->degree(i);
      std::memcpy(out + r * 4, &degree, 4);
    }
    ++r;
  }
  return strays;
}

// The walk of every key of `keys`, in a few disjoint ranges at once
// (disjoint key ranges land on disjoint rows).
uint64_t walk_all(const Snapshot& snapshot, const PackedNodeKeys& keys, const PackedNodeDegrees* degrees,
                  const RowIds& rows, uint8_t* out) {
  const size_t count = keys.size();
  if (count < kSplitFrom) return walk(keys, degrees, 0, count, rows, out);
  std::array<uint64_t, kParts> strays{};
  spread_reads(snapshot, kParts, [&](size_t k) {
    strays[k] = walk(keys, degrees, count * k / kParts, count * (k + 1) / kParts, rows, out);
  });
  uint64_t total = 0;
  for (uint64_t n : strays) total += n;
  return total;
}

// The label whose index entry lists every row of `table`, if any.
std::optional<uint32_t> label_of_every_row(const SstDescriptor& table) {
  if (!table.label_index) return std::nullopt;
  for (const auto& [label, count] : table.label_index->per_label_counts) {
    if (count == table.row_count) return label;
  }
  return std::nullopt;
}

// The rows' ids: the label index's when an entry lists every row, else the
// decoded rows' when ascending; nothing when neither serves.
StorageResult<std::optional<RowIds>> read_row_ids(const Snapshot& snapshot, const SstDescriptor& table) {
  using Out = std::optional<RowIds>;
  if (std::optional<uint32_t> label = label_of_every_row(table)) {
    StorageResult<std::optional<LabelIds>> listed = read_label_ids(snapshot, table, *label);
    if (!listed.ok() && !reads_table_instead(listed.error())) return core::Err(std::move(listed).error());
    if (listed.ok() && *listed && (*listed)->count == table.row_count) {
      core::profile::record("storage::row_aligned_degrees.listed_ids", 0);
      return Out(RowIds(std::move(**listed)));
    }
  }
  NodeTableSource source(snapshot, table);
  VELKOR_ASSIGN_OR_RETURN(NodeTableScan scan, node_table_scan(source, true, {}));
  const std::shared_ptr<const NodeTableRows>& rows = scan.rows;
  if (rows == nullptr || !rows->with_ids || !rows->ascending || rows->ids.size() != rows->size() || rows->ids.empty()) {
    return Out();
  }
  return Out(RowIds(rows));
}

// The entry's bytes from the edge table's row-degrees side-car, when it
// was made for this edge table (no tombstone in it) and this node table;
// none when it is missing, damaged or made for other tables.
StorageResult<std::optional<std::string>> stored_entry(const Snapshot& snapshot, const SstDescriptor& node_table,
                                                       const SstDescriptor& edge_table) {
  using Out = std::optional<std::string>;
  const std::optional<std::string> bytes = fetch_derived_object(snapshot, row_degrees_path(edge_table.path));
  if (!bytes) return Out();
  const std::optional<RowDegreesView> view = decode_row_degrees(*bytes);
  bool matches = view && view->node_table_path == node_table.path && view->row_count == node_table.row_count;
  if (matches) {
    VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(edge_table.path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snapshot, path, edge_table));
    VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable ranged, open_ranged_edge_table(std::move(head)));
    matches = (ranged.frame.flags & edge_flags::kHasTombstones) == 0 &&
              find_edge_section(ranged.frame, SectionKind::kTombstones) == nullptr &&
              edge_degrees_binding(ranged.frame) == view->edges;
  }
  core::profile::record(matches ? "storage::row_aligned_degrees.stored" : "storage::row_aligned_degrees.stored_ignored",
                        0);
  if (!matches) return Out();
  std::string entry(kHeaderBytes + view->row_count * 4, '\0');
  std::memcpy(entry.data(), &view->partner_strays, kHeaderBytes);
  uint8_t* out = reinterpret_cast<uint8_t*>(entry.data()) + kHeaderBytes;
  for (uint64_t r = 0; r < view->row_count; ++r) {
    const uint32_t degree = load_u32(view->degrees + r * 4);
    std::memcpy(out + r * 4, &degree, 4);
  }
  return Out(std::move(entry));
}

// The entry's bytes, or empty ones when the degrees or the rows do not
// decide every node (kept too, so that the next statement does not read
// again to learn the same).
StorageResult<SharedBytes> build(const Snapshot& snapshot, const SstDescriptor& node_table,
                                 const SstDescriptor& edge_table, std::string_view edge_type, EdgeDirection direction,
                                 const std::function<void()>& alongside) {
  core::profile::ProfileSpan span("storage::row_aligned_degrees.build");
  // The side-car the flush wrote, read while `alongside` runs; any failure
  // to use it leaves the entry to the walk below.
  std::optional<StorageResult<std::optional<std::string>>> stored;
  bool ran = false;
  spread_reads(snapshot, 2, [&](size_t task) {
    if (task == 0) stored = stored_entry(snapshot, node_table, edge_table);
    if (task == 1) {
      alongside();
      ran = true;
    }
  });
  if (stored->ok() && stored->value()) return make_shared_bytes(std::move(*stored->value()));
  const EdgeDirection back = direction == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut;
  // The partners are the nodes of the table read the other way: its keys
  // alone tell them.
  std::optional<StorageResult<std::optional<PackedNodeDegrees>>> degrees;
  std::optional<StorageResult<std::optional<PackedNodeKeys>>> partners;
  std::optional<StorageResult<std::optional<RowIds>>> ids;
  spread_reads(snapshot, 4, [&](size_t task) {
    if (task == 0) degrees = read_packed_node_degrees(snapshot, edge_type, direction, false);
    if (task == 1) partners = read_packed_node_keys(snapshot, edge_type, back);
    if (task == 2) ids = read_row_ids(snapshot, node_table);
    if (task == 3 && !ran) alongside();
  });
  if (!degrees->ok()) return core::Err(degrees->error());
  if (!partners->ok()) return core::Err(partners->error());
  if (!ids->ok()) return core::Err(ids->error());
  if (!degrees->value() || !partners->value() || !ids->value()) return make_shared_bytes(std::string());
  const RowIds& rows = *ids->value();
  std::string bytes(kHeaderBytes + rows.size() * 4, '\0');
  const PackedNodeDegrees& step = *degrees->value();
  walk_all(snapshot, step, &step, rows, reinterpret_cast<uint8_t*>(bytes.data()) + kHeaderBytes);
  const uint64_t strays = walk_all(snapshot, *partners->value(), nullptr, rows, nullptr);
  std::memcpy(bytes.data(), &strays, kHeaderBytes);
  return make_shared_bytes(std::move(bytes));
}

const SstDescriptor* one_node_table(const Snapshot& snapshot) { return sole_node_table(snapshot); }

constexpr size_t kStepHeaderBytes = 2 * sizeof(uint64_t);
// Parts a step's keys are split in while it is laid out: as many as the
// scan threads, each part's work a walk of random reads.
constexpr size_t kStepParts = 8;

// The row of each of `count` ascending ids (key_of(i) gives the i-th as
// one integer) among `rows`, kNoRow for an id that is no live row; in a
// few disjoint ranges at once.
template <class KeyOf>
std::vector<uint32_t> rows_of_ids(const Snapshot& snapshot, size_t count, const KeyOf& key_of, const RowIds& rows) {
  std::vector<uint32_t> out(count, RowAlignedStep::kNoRow);
  const size_t parts = count < kSplitFrom ? 1 : kStepParts;
  spread_reads(snapshot, parts, [&](size_t k) {
    const size_t first = count * k / parts;
    const size_t end = count * (k + 1) / parts;
    if (first == end) return;
    const size_t n = rows.size();
    size_t r = first_row_from(rows, key_of(first));
    for (size_t i = first; i < end; ++i) {
      const unsigned __int128 wanted = key_of(i);
      while (r < n && key_at(rows.id(r)) < wanted) ++r;
      if (r < n && key_at(rows.id(r)) == wanted && rows.live(r)) out[i] = static_cast<uint32_t>(r);
    }
  });
  return out;
}

unsigned __int128 id_key(const core::NodeId& id) { return static_cast<unsigned __int128>(id.high()) << 64 | id.low(); }

// Writes the entry's header and firsts (a key that is no live row makes no
// row: its relationships are left out); returns where the partner rows go.
// `degree(i)` is key i's relationship count.
template <class Degree>
uint8_t* lay_out_firsts(std::string& bytes, const std::vector<uint32_t>& key_rows, size_t rows,
                        const Degree& degree, std::vector<uint32_t>& firsts) {
  firsts.assign(rows + 1, 0);
  for (size_t i = 0; i < key_rows.size(); ++i) {
    if (key_rows[i] != RowAlignedStep::kNoRow) firsts[key_rows[i] + 1] = degree(i);
  }
  for (size_t r = 0; r < rows; ++r) firsts[r + 1] += firsts[r];
  const uint64_t laid = firsts.back();
  bytes.assign(kStepHeaderBytes + firsts.size() * 4 + laid * 4, '\0');
  const uint64_t header[2] = {rows, laid};
  std::memcpy(bytes.data(), header, kStepHeaderBytes);
  std::memcpy(bytes.data() + kStepHeaderBytes, firsts.data(), firsts.size() * 4);
  return reinterpret_cast<uint8_t*>(bytes.data()) + kStepHeaderBytes + firsts.size() * 4;
}

// The entry's bytes from the step's one table as its side-cars and keys
// give it, with no block built: the keys and degrees (adjacency_degrees.h),
// the partner numbering the flush wrote (sst/edges/partner_ranks_file.h)
// and the rows' ids, read at once. The numbering is taken only when it
// lists exactly the keys of the table read the other way and, within each
// key, ranks strictly ascending below its count (a key's partners are
// ascending and distinct); nothing otherwise (the caller builds the block).
StorageResult<std::optional<std::string>> step_from_side_cars(const Snapshot& snapshot,
                                                               const SstDescriptor& node_table,
                                                               std::string_view edge_type, EdgeDirection direction,
                                                               const ReadsAlongside& alongside, bool& ran) {
  using Out = std::optional<std::string>;
  const std::span<const size_t> tables =
      manifest_sst_index_lookup(snapshot.sst_index(), edge_table_kind(direction), edge_type);
  if (tables.size() != 1) return Out();
  const EdgeDirection back = direction == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut;
  const std::string& table_path = snapshot.ssts()[tables.front()].path;
  std::optional<StorageResult<std::optional<PackedNodeDegrees>>> degrees;
  std::optional<StorageResult<std::optional<PackedNodeKeys>>> partners;
  std::optional<StorageResult<std::optional<RowIds>>> ids;
  std::optional<std::string> ranks_bytes;
  spread_reads(snapshot, 4 + alongside.count, [&](size_t task) {
    if (task == 0) degrees = read_packed_node_degrees(snapshot, edge_type, direction, false);
    if (task == 1) partners = read_packed_node_keys(snapshot, edge_type, back);
    if (task == 2) ids = read_row_ids(snapshot, node_table);
    if (task == 3) ranks_bytes = fetch_derived_object(snapshot, partner_ranks_path(table_path));
    if (task >= 4) alongside.read(task - 4);
  });
  ran = true;
  if (!degrees->ok()) return core::Err(degrees->error());
  if (!partners->ok()) return core::Err(partners->error());
  if (!ids->ok()) return core::Err(ids->error());
  if (!degrees->value() || !partners->value() || !ids->value() || !ranks_bytes) return Out();
  const std::optional<PartnerRanksView> view = decode_partner_ranks(*ranks_bytes);
  const PackedNodeDegrees& step = *degrees->value();
  const PackedNodeKeys& theirs = *partners->value();
  const RowIds& rows = *ids->value();
  if (!view || view->edge_count != step.edge_count() || view->distinct_count != theirs.size() ||
      rows.size() >= RowAlignedStep::kNoRow || step.edge_count() >= RowAlignedStep::kNoRow ||
      (theirs.size() != 0 && std::memcmp(view->distinct, theirs.key_bytes(0), theirs.size() * 16) != 0)) {
    return Out();
  }
  const std::vector<uint32_t> key_rows =
      rows_of_ids(snapshot, step.size(), [&](size_t i) { return step.key(i); }, rows);
  const std::vector<uint32_t> partner_rows =
      rows_of_ids(snapshot, theirs.size(), [&](size_t i) { return theirs.key(i); }, rows);
  const size_t keys = step.size();
  const size_t parts = keys < kSplitFrom ? 1 : kStepParts;
  // Each part's first relationship in the table's order.
  std::array<uint64_t, kStepParts + 1> part_starts{};
  spread_reads(snapshot, parts, [&](size_t k) {
    uint64_t sum = 0;
    for (size_t i = keys * k / parts; i < keys * (k + 1) / parts; ++i) sum += step.degree(i);
    part_starts[k + 1] = sum;
  });
  for (size_t k = 0; k < parts; ++k) part_starts[k + 1] += part_starts[k];
  if (part_starts[parts] != step.edge_count()) return Out();
  std::string bytes;
  std::vector<uint32_t> firsts;
  uint8_t* out = lay_out_firsts(bytes, key_rows, rows.size(), [&](size_t i) { return step.degree(i); }, firsts);
  std::array<uint8_t, kStepParts> sound{};
  spread_reads(snapshot, parts, [&](size_t k) {
    uint64_t e = part_starts[k];
    for (size_t i = keys * k / parts; i < keys * (k + 1) / parts; ++i) {
      uint64_t previous = UINT64_MAX;  // no rank yet
      const uint32_t row = key_rows[i];
      uint8_t* at = row == RowAlignedStep::kNoRow ? nullptr : out + uint64_t{firsts[row]} * 4;
      for (const uint64_t end = e + step.degree(i); e < end; ++e) {
        const uint32_t rank = view->rank(e);
        if (rank >= view->distinct_count || (previous != UINT64_MAX && rank <= previous)) return;
        previous = rank;
        if (at == nullptr) continue;
        std::memcpy(at, &partner_rows[rank], 4);
        at += 4;
      }
    }
    sound[k] = 1;
  });
  for (size_t k = 0; k < parts; ++k) {
    if (sound[k] == 0) return Out();
  }
  return Out(std::move(bytes));
}

// The entry's bytes from the block and its numbering, or empty ones when
// they do not lay out by rows (kept too, so that the next statement does
// not read again to learn the same).
StorageResult<SharedBytes> build_step(const Snapshot& snapshot, const SstDescriptor& node_table,
                                      const CsrAdjacency& block, const CsrPartnerRanks& ranks) {
  VELKOR_ASSIGN_OR_RETURN(std::optional<RowIds> ids, read_row_ids(snapshot, node_table));
  const uint64_t relationships = block.partners.size();
  if (!ids || ids->size() >= RowAlignedStep::kNoRow || ranks.ranks.size() != relationships ||
      relationships >= RowAlignedStep::kNoRow) {
    return make_shared_bytes(std::string());
  }
  const RowIds& rows = *ids;
  const std::vector<uint32_t> key_rows =
      rows_of_ids(snapshot, block.vertices.size(), [&](size_t i) { return id_key(block.vertices[i]); }, rows);
  const std::vector<uint32_t> partner_rows =
      rows_of_ids(snapshot, ranks.distinct.size(), [&](size_t i) { return id_key(ranks.distinct[i]); }, rows);
  std::string bytes;
  std::vector<uint32_t> firsts;
  uint8_t* out = lay_out_firsts(
      bytes, key_rows, rows.size(), [&](size_t i) { return block.offsets[i + 1] - block.offsets[i]; }, firsts);
  const size_t keys = block.vertices.size();
  const size_t parts = keys < kSplitFrom ? 1 : kStepParts;
  spread_reads(snapshot, parts, [&](size_t k) {
    for (size_t i = keys * k / parts; i < keys * (k + 1) / parts; ++i) {
      const uint32_t row = key_rows[i];
      if (row == RowAlignedStep::kNoRow) continue;
      uint8_t* at = out + uint64_t{firsts[row]} * 4;
      for (uint32_t e = block.offsets[i]; e < block.offsets[i + 1]; ++e, at += 4) {
        const uint32_t partner = partner_rows[ranks.ranks[e]];
        std::memcpy(at, &partner, 4);
      }
    }
  });
  return make_shared_bytes(std::move(bytes));
}

// The entry of the step. When there is one, `alongside` has run once
// meanwhile (on the scan threads with the reads when the entry was built);
// when there is none, it may not have run.
StorageResult<std::optional<RowAlignedDegrees>> aligned_entry(const Snapshot& snapshot, std::string_view edge_type,
                                                               EdgeDirection direction,
                                                               const std::function<void()>& alongside) {
  using Out = std::optional<RowAlignedDegrees>;
  bool ran = false;
  const std::function<void()> once = [&] {
    ran = true;
    alongside();
  };
  auto found = [&]() -> StorageResult<Out> {
    if (!edges_only_in_tables(snapshot, edge_type)) return Out();
    const SstDescriptor* node_table = one_node_table(snapshot);
    const std::span<const size_t> edge_tables =
        manifest_sst_index_lookup(snapshot.sst_index(), edge_table_kind(direction), edge_type);
    if (node_table == nullptr || edge_tables.size() != 1) return Out();
    VELKOR_ASSIGN_OR_RETURN(std::string edge_path,
                            snapshot.sst_object_path(snapshot.ssts()[edge_tables.front()].path));
    VELKOR_ASSIGN_OR_RETURN(std::string node_path, snapshot.sst_object_path(node_table->path));
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes,
                            cached_bytes(snapshot, edge_path + "#row-degrees@" + node_path, [&] {
                              return build(snapshot, *node_table, snapshot.ssts()[edge_tables.front()], edge_type,
                                           direction, once);
                            }));
    if (bytes->empty()) return Out();
    return Out(RowAlignedDegrees(std::move(bytes)));
  }();
  if (found.ok() && found.value() && !ran) alongside();
  return found;
}

}  // namespace

const SstDescriptor* sole_node_table(const Snapshot& snapshot) {
  const std::vector<size_t> positions = snapshot.all_node_sst_positions();
  if (positions.size() != 1 || !nodes_only_in_tables(snapshot)) return nullptr;
  return &snapshot.ssts()[positions.front()];
}

RowAlignedStep::RowAlignedStep(SharedBytes bytes)
    : RowAlignedStep(bytes, reinterpret_cast<const uint8_t*>(bytes->data())) {}

RowAlignedStep::RowAlignedStep(std::shared_ptr<const void> owner, const uint8_t* data) : owner_(std::move(owner)) {
  uint64_t header[2];
  std::memcpy(header, data, kStepHeaderBytes);
  rows_ = header[0];
  relationships_ = header[1];
  firsts_ = data + kStepHeaderBytes;
  partners_ = firsts_ + (rows_ + 1) * 4;
}

namespace {

// The step's entry; `ran` tells whether the reads alongside were made.
StorageResult<std::optional<RowAlignedStep>> step_entry(const Snapshot& snapshot, std::string_view edge_type,
                                                        EdgeDirection direction, const BlockNumbering& number,
                                                        const ReadsAlongside& alongside, bool& ran) {
  using Out = std::optional<RowAlignedStep>;
  const SstDescriptor* node_table = sole_node_table(snapshot);
  if (node_table == nullptr || !edges_only_in_tables(snapshot, edge_type) || !adjacency_enabled() ||
      snapshot.adjacency_cache() == nullptr) {
    return Out();
  }
  // Keyed by the tables themselves, so that a statement that finds the
  // entry asks nothing of the block (its tombstones are checked once, here
  // at the build: a block with any lays out no entry).
  VELKOR_ASSIGN_OR_RETURN(std::string node_path, snapshot.sst_object_path(node_table->path));
  const std::string tables = adjacency_tables(snapshot, edge_type, direction);
  // The bytes kept as an edge array's `present` (an empty one: no layout,
  // kept too so that the next statement does not build again to learn it).
  const std::string key = node_path + "#step-rows@" + tables;
  SstCache* cache = snapshot.sst_cache().get();
  std::shared_ptr<const TypedScanArray> kept = cache != nullptr ? cache->edge_arrays().get(key) : nullptr;
  if (kept == nullptr) {
    core::profile::ProfileSpan span("storage::row_aligned_step.build");
    auto build = [&]() -> StorageResult<SharedBytes> {
      VELKOR_ASSIGN_OR_RETURN(std::optional<std::string> laid,
                              step_from_side_cars(snapshot, *node_table, edge_type, direction, alongside, ran));
      core::profile::record(laid ? "storage::row_aligned_step.side_cars" : "storage::row_aligned_step.block", 0);
      if (laid) return make_shared_bytes(std::move(*laid));
      VELKOR_ASSIGN_OR_RETURN(std::optional<SharedCsr> block, snapshot.exact_partner_block(edge_type, direction));
      if (!block || *block == nullptr || (*block)->tables != tables) return make_shared_bytes(std::string());
      std::shared_ptr<const CsrPartnerRanks> ranks = number(*block);
      if (ranks == nullptr) return make_shared_bytes(std::string());
      return build_step(snapshot, *node_table, **block, *ranks);
    };
    VELKOR_ASSIGN_OR_RETURN(SharedBytes bytes, build());
    auto array = std::make_shared<TypedScanArray>();
    array->present.assign(bytes->begin(), bytes->end());
    const uint64_t weight = sizeof(TypedScanArray) + array->present.size();
    if (cache != nullptr && cache->edge_arrays().fits(key.size() + weight)) {
      cache->edge_arrays().insert(key, array, weight);
    }
    kept = std::move(array);
  }
  if (kept->present.empty()) return Out();
  const uint8_t* data = kept->present.data();
  return Out(RowAlignedStep(std::move(kept), data));
}

}  // namespace

StorageResult<std::optional<RowAlignedStep>> row_aligned_step(const Snapshot& snapshot, std::string_view edge_type,
                                                              EdgeDirection direction, const BlockNumbering& number,
                                                              const ReadsAlongside& alongside) {
  bool ran = false;
  auto laid = step_entry(snapshot, edge_type, direction, number, alongside, ran);
  if (!ran && alongside.count != 0) spread_reads(snapshot, alongside.count, alongside.read);
  return laid;
}

RowAlignedDegrees::RowAlignedDegrees(SharedBytes bytes) : bytes_(std::move(bytes)) {
  std::memcpy(&strays_, bytes_->data(), kHeaderBytes);
  size_ = (bytes_->size() - kHeaderBytes) / 4;
  degrees_ = reinterpret_cast<const uint8_t*>(bytes_->data()) + kHeaderBytes;
}

uint64_t RowAlignedDegrees::sum_selected(const uint8_t* pass, size_t first, size_t end) const {
  // A selection byte is 0 or 1: a product, no branch, so the loop
  // vectorises.
  uint64_t sum = 0;
  for (size_t r = first; r < end; ++r) sum += static_cast<uint64_t>(pass[r]) * degree(r);
  return sum;
}

StorageResult<std::optional<RowAlignedDegrees>> row_aligned_degrees(const Snapshot& snapshot,
                                                                    std::string_view edge_type,
                                                                    EdgeDirection direction) {
  return aligned_entry(snapshot, edge_type, direction, [] {});
}

StorageResult<std::optional<uint64_t>> table_partner_strays(const Snapshot& snapshot, std::string_view edge_type,
                                                            EdgeDirection direction) {
  using Out = std::optional<uint64_t>;
  const std::vector<size_t> positions = snapshot.all_node_sst_positions();
  const EdgeDirection back = direction == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut;
  const std::span<const size_t> edge_tables =
      manifest_sst_index_lookup(snapshot.sst_index(), edge_table_kind(back), edge_type);
  if (positions.size() != 1 || edge_tables.size() != 1) return Out();
  const SstDescriptor& node_table = snapshot.ssts()[positions.front()];
  VELKOR_ASSIGN_OR_RETURN(std::string edge_path, snapshot.sst_object_path(snapshot.ssts()[edge_tables.front()].path));
  VELKOR_ASSIGN_OR_RETURN(std::string node_path, snapshot.sst_object_path(node_table.path));
  VELKOR_ASSIGN_OR_RETURN(
      SharedBytes bytes,
      cached_bytes(snapshot, edge_path + "#partner-strays@" + node_path, [&]() -> StorageResult<SharedBytes> {
        // Empty bytes when the tables do not tell (kept too, so that the
        // next statement does not read again to learn the same).
        std::optional<StorageResult<std::optional<PackedNodeKeys>>> partners;
        std::optional<StorageResult<std::optional<RowIds>>> ids;
        spread_reads(snapshot, 2, [&](size_t task) {
          if (task == 0) partners = read_packed_node_keys(snapshot, edge_type, back, /*tables_only=*/true);
          if (task == 1) ids = read_row_ids(snapshot, node_table);
        });
        if (!partners->ok()) return core::Err(partners->error());
        if (!ids->ok()) return core::Err(ids->error());
        if (!partners->value() || !ids->value()) return make_shared_bytes(std::string());
        const uint64_t strays = walk_all(snapshot, *partners->value(), nullptr, *ids->value(), nullptr);
        std::string out(kHeaderBytes, '\0');
        std::memcpy(out.data(), &strays, kHeaderBytes);
        return make_shared_bytes(std::move(out));
      }));
  if (bytes->size() != kHeaderBytes) return Out();
  uint64_t strays = 0;
  std::memcpy(&strays, bytes->data(), kHeaderBytes);
  return Out(strays);
}

StorageResult<bool> step_ends_all_live(const Snapshot& snapshot, std::string_view edge_type, EdgeDirection direction,
                                       std::span<const std::string> key_labels,
                                       std::span<const std::string> partner_labels) {
  const SstDescriptor* node_table = sole_node_table(snapshot);
  if (node_table == nullptr || !every_row_carries(snapshot, *node_table, key_labels) ||
      !every_row_carries(snapshot, *node_table, partner_labels)) {
    return false;
  }
  // The keys of one direction are the partners of the other.
  for (EdgeDirection way : {direction, direction == EdgeDirection::kOut ? EdgeDirection::kIn : EdgeDirection::kOut}) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<RowAlignedDegrees> aligned, row_aligned_degrees(snapshot, edge_type, way));
    if (!aligned || aligned->partner_strays() != 0 || aligned->size() != node_table->row_count) return false;
  }
  return true;
}

StorageResult<std::optional<uint64_t>> tested_row_degree_sum(const Snapshot& snapshot, std::string_view label,
                                                              std::span<const ColumnTest> tests,
                                                              std::string_view edge_type, EdgeDirection direction,
                                                              std::span<const std::string> partner_labels) {
  using Out = std::optional<uint64_t>;
  const SstDescriptor* node_table = one_node_table(snapshot);
  if (node_table == nullptr || !every_row_carries(snapshot, *node_table, partner_labels)) return Out();
  std::optional<StorageResult<std::optional<ScanVector<uint8_t>>>> selected;
  VELKOR_ASSIGN_OR_RETURN(std::optional<RowAlignedDegrees> aligned,
                          aligned_entry(snapshot, edge_type, direction,
                                        [&] { selected = select_label_rows(snapshot, label, tests); }));
  if (!aligned) return Out();
  if (!selected->ok()) return core::Err(selected->error());
  // No stray: every partner is a live row (and carries the labels).
  if (aligned->partner_strays() != 0 || !selected->value()) return Out();
  const ScanVector<uint8_t>& pass = *selected->value();
  if (aligned->size() != pass.size()) return Out();
  const size_t rows = pass.size();
  if (rows < kSplitFrom) return Out(aligned->sum_selected(pass.data(), 0, rows));
  std::array<uint64_t, kParts> sums{};
  spread_reads(snapshot, kParts, [&](size_t k) {
    sums[k] = aligned->sum_selected(pass.data(), rows * k / kParts, rows * (k + 1) / kParts);
  });
  uint64_t total = 0;
  for (uint64_t sum : sums) total += sum;
  return Out(total);
}

}  // namespace velkor::storage
