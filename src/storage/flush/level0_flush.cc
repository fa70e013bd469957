#include "storage/flush/level0_flush.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/object_name_rule.h"
#include "core/tagged_json.h"
#include "core/profile.h"
#include "core/switches.h"
#include "core/write_record.h"
#include "storage/heap_release.h"
#include "storage/flush/node_table_flush.h"
#include "storage/flush/node_table_write.h"
#include "storage/flush/table_upload.h"
#include "storage/parallel_sort.h"
#include "storage/flush/edge_degrees_sidecar.h"
#include "storage/flush/partner_ranks_sidecar.h"
#include "storage/flush/row_degrees_sidecar.h"
#include "storage/sst/edges/edge_degrees_file.h"
#include "storage/sst/edges/edge_sst_writer.h"
#include "storage/sst/edges/row_degrees_file.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/record_text.h"
#include "storage/uninitialized_allocator.h"

namespace velkor::storage {
namespace {

// Inverse tables of at most this many edges are encoded beside their
// forward table, from a copy of its rows; larger ones reuse the forward
// rows once that table is done, so a large flush holds one row list.
constexpr size_t kConcurrentInverseRows = size_t{1} << 21;
// Memtables of at most this many entries encode their tables at once.
constexpr size_t kConcurrentFlushEntries = size_t{1} << 22;

// Gives a list's storage back now. Assigning `{}` would not: that assigns
// an empty initializer list and keeps the capacity, so a spent list of
// millions of rows would stay allocated until the flush ends.
template <class List>
void release_storage(List& list) {
  List().swap(list);
}

// Filled in key ranges at once by the grouping threads.
static_assert(std::is_trivially_copyable_v<EdgeSstRow> && std::is_trivially_destructible_v<EdgeSstRow>);
using EdgeRows = std::vector<EdgeSstRow, UninitializedAllocator<EdgeSstRow>>;
static_assert(std::is_trivially_copyable_v<EdgeSstOverflow> && std::is_trivially_destructible_v<EdgeSstOverflow>);
using EdgeOverflow = std::vector<EdgeSstOverflow, UninitializedAllocator<EdgeSstOverflow>>;

// One edge type's entries, in memtable order: the rows the tables are
// written from (key, partner, LSN, tombstone flag) and the values whose
// texts fill them in.
struct EdgeGroup {
  EdgeRows rows;
  // The rows' overflow texts by origin (the row's place in memtable
  // order); empty for a type whose every edge has none.
  EdgeOverflow overflow;
  // Into the memtable, which outlives the flush; null for a row whose
  // overflow text the grouping already lent it.
  std::vector<const MemValue*, UninitializedAllocator<const MemValue*>> values;
  // The type declares no property: every property overflows.
  bool all_overflow = false;
};

// What the rows of a drained memtable still need of it once its nodes are
// gone: the record buffers the node rows borrow, copies of the overflow
// texts the edge rows borrowed (a few bytes of each record, so the edge
// records' buffers go with the nodes), and the values of the edge rows
// whose texts are filled in later.
struct KeptRecords {
  std::vector<RecordBytes> buffers;
  std::vector<std::unique_ptr<char[]>> texts;
  std::deque<MemValue> values;
};

struct Grouped {
  std::vector<NodeSstRecord> nodes;
  std::map<std::string, EdgeGroup> edges;  // by edge type, ascending bytes
  std::vector<KeptRecords> kept;           // one per part of a drained memtable
};

// Memtables of at least this many entries are grouped in key ranges at
// once, on the pool's threads and this one.
constexpr size_t kParallelGroupEntries = size_t{1} << 17;
// Eight ranges: the keys of the tree's top three levels cut them.
constexpr int kGroupSplitDepth = 3;

// Calls fn(key, entry) for the entries of [from, to) in key order (no
// bound: from the first / to the last).
template <class Fn>
void for_range(const MemMap& memtable, const MemKey* from, const MemKey* to, Fn&& fn) {
  for (auto it = from == nullptr ? memtable.begin() : memtable.lower_bound(*from); it.valid(); it.next()) {
    if (to != nullptr && !(it.key() < *to)) break;
    fn(it.key(), it.value());
  }
}

// How many edges of a type one key range holds, and whether any of them
// may carry an overflow text.
struct TypeCount {
  size_t edges = 0;
  bool texts = false;
};

// How many nodes and edges of each type one key range holds.
struct RangeCounts {
  size_t nodes = 0;
  std::map<std::string, TypeCount> edges;
};

// Whether an edge entry may give its row an overflow text: any put but one
// this process encoded with no property.
bool may_carry_text(const MemValue& value) {
  if (!value.is_put()) return false;
  if (!value.canonical()) return true;
  const std::optional<std::string_view> text = canonical_property_text(value.record());
  return !text || *text != "{}";
}

// `walk(fn)` calls fn(key, entry) for the range's entries in key order.
template <class Walk>
RangeCounts count_entries(Walk&& walk) {
  RangeCounts out;
  TypeCount* count = nullptr;
  const EdgeTypeName* type = nullptr;
  walk([&](const MemKey& key, const MemEntry& entry) {
    if (key.is_node()) {
      ++out.nodes;
      return;
    }
    if (type == nullptr || *type != key.edge_type) {
      count = &out.edges[key.edge_type.str()];
      type = &key.edge_type;
    }
    ++count->edges;
    if (!count->texts) count->texts = may_carry_text(entry.value);
  });
  return out;
}

// Where one key range's entries go in the grouped lists.
struct RangeStarts {
  size_t node = 0;
  std::map<std::string, size_t> edges;
};

// Fills in one range's rows, entry by entry in key order. With `kept`, the
// entries' nodes are freed after each call: what the rows borrow is kept
// there.
class RangeFill {
 public:
  RangeFill(const RangeStarts& starts, Grouped& out, KeptRecords* kept)
      : node_(starts.node), edge_at_(starts.edges), out_(out), kept_(kept) {}

  void operator()(const MemKey& key, const MemEntry& entry) {
    if (key.is_node()) {
      if (kept_ != nullptr) keep_buffer(entry.value);
      NodeSstRecord& row = out_.nodes[node_++];
      row = NodeSstRecord{key.id.bytes(), entry.lsn, std::nullopt};
      if (entry.value.is_put()) row.record = entry.value.record();
      row.canonical = entry.value.canonical();
      return;
    }
    // Edge keys come sorted by type first: one map lookup per type (the
    // name is copied: a drained key goes with its node).
    if (current_ == nullptr || current_type_ != key.edge_type) {
      const std::string name = key.edge_type.str();
      current_ = &out_.edges.find(name)->second;
      at_ = &edge_at_.find(name)->second;
      current_type_ = key.edge_type;
    }
    const size_t at = *at_;
    EdgeSstRow row;
    row.key = key.id.bytes();
    row.partner = key.dst.bytes();
    row.lsn = entry.lsn;
    row.carried = 0;
    // Truncated past 31 bits: the flush refuses such a group before it
    // reads an origin.
    row.origin = static_cast<uint32_t>(at);
    row.tombstone = entry.value.is_tombstone();
    EdgeSstOverflow* overflow = current_->overflow.empty() ? nullptr : &current_->overflow[at];
    if (overflow != nullptr) *overflow = EdgeSstOverflow{};
    const MemValue* value = &entry.value;
    // A record this process encoded lends its property map text while its
    // entry is at hand, rather than in a later pass that would fetch the
    // entry and its record again (see fill_edge_texts).
    if (current_->all_overflow && value->is_put() && value->canonical()) {
      std::optional<std::string_view> text = canonical_property_text(value->record());
      if (text && text->size() <= std::numeric_limits<uint32_t>::max()) {
        if (*text == "{}") {
          value = nullptr;
        } else if (overflow != nullptr) {
          *overflow = EdgeSstOverflow{kept_ != nullptr ? copy_text(*text) : text->data(),
                                      static_cast<uint32_t>(text->size()), true};
          value = nullptr;
        }
      }
    }
    if (value != nullptr && kept_ != nullptr) value = &kept_->values.emplace_back(*value);
    current_->rows[at] = row;  // the list was sized with its rows unset
    current_->values[at] = value;
    ++*at_;
  }

 private:
  // Text blocks of a drained range hold this many bytes (a longer text
  // gets a block of its own size).
  static constexpr size_t kTextBlock = size_t{1} << 20;

  const char* copy_text(std::string_view text) {
    if (text_left_ < text.size()) {
      const size_t size = std::max(kTextBlock, text.size());
      text_at_ = kept_->texts.emplace_back(std::make_unique_for_overwrite<char[]>(size)).get();
      text_left_ = size;
    }
    std::memcpy(text_at_, text.data(), text.size());
    const char* out = text_at_;
    text_at_ += text.size();
    text_left_ -= text.size();
    return out;
  }

  void keep_buffer(const MemValue& value) {
    const RecordBytes& buffer = value.shared_record();
    if (buffer == nullptr || buffer.get() == last_buffer_) return;
    last_buffer_ = buffer.get();
    if (seen_.insert(last_buffer_).second) kept_->buffers.push_back(buffer);
  }

  size_t node_;
  EdgeGroup* current_ = nullptr;
  size_t* at_ = nullptr;
  EdgeTypeName current_type_;
  std::map<std::string, size_t> edge_at_;
  Grouped& out_;
  KeptRecords* kept_;
  const std::string* last_buffer_ = nullptr;
  char* text_at_ = nullptr;
  size_t text_left_ = 0;
  std::unordered_set<const std::string*> seen_;
};

// Sizes the grouped lists from the ranges' counts (lists that doubled as
// they grew would hold both copies of their largest step at once) and
// gives each range the places its entries go, so the lists are those of
// one pass.
Grouped sized_lists(std::vector<RangeCounts> counts, const core::Schema& schema, std::vector<RangeStarts>& starts) {
  Grouped out;
  starts.assign(counts.size(), RangeStarts{});
  size_t nodes = 0;
  std::map<std::string, TypeCount> edges;
  for (size_t r = 0; r < counts.size(); ++r) {
    starts[r].node = nodes;
    nodes += counts[r].nodes;
    for (const auto& [name, n] : counts[r].edges) {
      TypeCount& total = edges[name];
      starts[r].edges.emplace(name, total.edges);
      total.edges += n.edges;
      total.texts = total.texts || n.texts;
    }
  }
  counts.clear();
  out.nodes.resize(nodes);
  for (const auto& [name, n] : edges) {
    EdgeGroup& g = out.edges[name];
    g.rows.resize(n.edges);
    g.values.resize(n.edges);
    auto def = schema.edge_types.find(name);
    g.all_overflow = def == schema.edge_types.end() || def->second.properties.empty();
    // A type that declares properties may overflow the others.
    if (n.texts || !g.all_overflow) g.overflow.resize(n.edges);
  }
  return out;
}

// Runs work(r) for r in [0, count): r = 0 on this thread, the others on the
// pool.
template <class Work>
void in_ranges(IoPool* pool, size_t count, Work&& work) {
  std::vector<ScopedFuture<void>> others;
  others.reserve(count);
  for (size_t r = 1; r < count; ++r) others.push_back(pool->submit([&work, r] { work(r); }));
  work(0);
  for (auto& other : others) other.wait();
}

// The memtable's entries as the tables are written from them: a large
// memtable is counted and filled in key ranges at once.
Grouped group(const MemMap& memtable, const core::Schema& schema, IoPool* pool) {
  std::vector<MemKey> cuts;
  if (pool != nullptr && pool->size() > 1 && !pool->on_pool_thread() && memtable.size() >= kParallelGroupEntries) {
    cuts = memtable.split_keys(kGroupSplitDepth);
  }
  const size_t ranges = cuts.size() + 1;
  auto from = [&](size_t r) { return r == 0 ? nullptr : &cuts[r - 1]; };
  auto to = [&](size_t r) { return r + 1 == ranges ? nullptr : &cuts[r]; };
  std::vector<RangeCounts> counts(ranges);
  in_ranges(pool, ranges, [&](size_t r) {
    counts[r] = count_entries([&](auto&& fn) { for_range(memtable, from(r), to(r), fn); });
  });
  std::vector<RangeStarts> starts;
  Grouped out = sized_lists(std::move(counts), schema, starts);
  in_ranges(pool, ranges, [&](size_t r) {
    RangeFill fill(starts[r], out, nullptr);
    for_range(memtable, from(r), to(r), fill);
  });
  return out;
}

// A drained memtable is cut into this many levels' worth of parts (up to
// 127), so that the threads free the parts they are done with while the
// rows of the others are filled in.
constexpr int kDrainSplitDepth = 6;
// The freed pages go back to the system every this many parts.
constexpr size_t kDrainReleaseEvery = 16;

// group() for a memtable that is not needed afterwards: its nodes are freed
// as the rows are filled in, part after part, so the flush never holds the
// memtable's tree and the rows whole at once. The rows borrow their texts
// from the record buffers, which `kept` holds from then on.
Grouped group_drained(MemMap memtable, const core::Schema& schema, IoPool* pool) {
  core::profile::ProfileSpan span("flush.group_drained");
  const bool spread =
      pool != nullptr && pool->size() > 1 && !pool->on_pool_thread() && memtable.size() >= kParallelGroupEntries;
  std::vector<MemMap::Part> parts = memtable.take_ordered_parts(spread ? kDrainSplitDepth : 0);
  const size_t count = parts.size();
  std::vector<RangeCounts> counts(count);
  auto each_part = [&](auto&& work) {
    if (!spread) {
      for (size_t r = 0; r < count; ++r) work(r);
      return;
    }
    // Threads take the next part as they finish one.
    std::atomic<size_t> next{0};
    const size_t threads = std::min(count, pool->size() + 1);
    in_ranges(pool, threads, [&](size_t) {
      for (size_t r; (r = next.fetch_add(1)) < count;) work(r);
    });
  };
  each_part([&](size_t r) { counts[r] = count_entries([&](auto&& fn) { parts[r].for_each(fn); }); });
  std::vector<RangeStarts> starts;
  Grouped out = sized_lists(std::move(counts), schema, starts);
  out.kept = std::vector<KeptRecords>(count);  // made in place: a deque may not move without throwing
  std::atomic<size_t> done{0};
  each_part([&](size_t r) {
    {
      RangeFill fill(starts[r], out, &out.kept[r]);
      EdgeTypeName::Drops names;
      parts[r].drain_each(fill, [&names](MemKey& key, MemEntry&) { names.drop(std::move(key.edge_type)); });
    }
    if ((done.fetch_add(1) + 1) % kDrainReleaseEvery == 0) release_free_heap();
  });
  release_free_heap();
  return out;
}

// The texts of one edge type's rows and the storage of those they do not
// borrow from the memtable.
struct EdgeTexts {
  std::vector<std::optional<std::string>> declared;  // k per row
  std::deque<std::deque<std::string>> overflow;     // re-encoded overflow texts, one list per range of rows
};

// Rows worth filling in on more than one thread, per range.
constexpr size_t kParallelTextRows = size_t{1} << 16;

// Fills in the rows' texts: the declared properties' tagged values and the
// overflow map of the rest. A record this process encoded, of a type that
// declares no property, lends its own property map text as the overflow
// (the text the encoder would write again; the grouping lent most of them
// already); any other is decoded.
StorageResult<void> fill_edge_texts(EdgeGroup& group, const core::EdgeTypeDef* def, IoPool* pool, EdgeTexts& texts) {
  const size_t k = def ? def->properties.size() : 0;
  const size_t n = group.rows.size();
  if (n >= kMaxEdgeSstRows || n > std::numeric_limits<uint32_t>::max() / std::max<size_t>(k, 1)) {
    return core::Err(StorageError::invariant("edge group of " + std::to_string(n) + " edges is too large to flush"));
  }
  if (k != 0) texts.declared.resize(n * k);
  auto set_overflow = [&group](size_t r, std::string_view text) -> StorageResult<void> {
    if (text.size() > std::numeric_limits<uint32_t>::max()) {
      return core::Err(StorageError::invariant("edge overflow text of " + std::to_string(text.size()) +
                                               " bytes is too large to flush"));
    }
    // The count that sized the list saw every entry that may carry one.
    if (group.overflow.size() <= r) {
      return core::Err(StorageError::invariant("edge overflow text of a row the grouping counted without one"));
    }
    group.overflow[r] = EdgeSstOverflow{text.data(), static_cast<uint32_t>(text.size()), true};
    return {};
  };
  // Rows [begin, end): their declared texts are their own slots, their
  // overflow texts go to `overflow`, so ranges can be filled at once.
  auto fill = [&group, def, k, &texts, &set_overflow](size_t begin, size_t end,
                                                      std::deque<std::string>& overflow_texts) -> StorageResult<void> {
    for (size_t r = begin; r < end; ++r) {
      if (group.values[r] == nullptr) continue;  // its text was lent while grouping
      const MemValue& value = *group.values[r];
      if (!value.is_put()) continue;
      if (k == 0 && value.canonical()) {
        if (auto text = canonical_property_text(value.record())) {
          if (*text != "{}") VELKOR_TRY(set_overflow(r, *text));
          continue;
        }
      }
      VELKOR_ASSIGN_OR_RETURN(core::EdgeWriteRecord decoded, core::decode_edge_json(value.record()));
      core::PropertyMap overflow;
      for (auto& [name, property] : decoded.properties) {
        size_t i = 0;
        while (i < k && def->properties[i].name != name) ++i;
        if (i < k) {
          std::string text;
          core::encode_tagged_value(property, text);
          texts.declared[r * k + i] = std::move(text);
        } else {
          overflow.emplace(name, std::move(property));
        }
      }
      if (!overflow.empty()) {
        std::string& text = overflow_texts.emplace_back();
        core::encode_property_map(overflow, text);
        VELKOR_TRY(set_overflow(r, text));
      }
    }
    return {};
  };
  // The first failing row's error, as one pass in row order would give.
  const size_t parts =
      pool == nullptr || pool->size() < 2 || pool->on_pool_thread() ? 1
                                                                    : std::clamp<size_t>(n / kParallelTextRows, 1, pool->size() + 1);
  for (size_t p = 0; p < parts; ++p) texts.overflow.emplace_back();
  std::vector<ScopedFuture<StorageResult<void>>> others;
  others.reserve(parts);
  for (size_t p = 1; p < parts; ++p) {
    others.push_back(pool->submit([&fill, &texts, n, parts, p] {
      return fill(p * n / parts, (p + 1) * n / parts, texts.overflow[p]);
    }));
  }
  StorageResult<void> result = fill(0, n / parts, texts.overflow[0]);
  for (auto& other : others) {
    StorageResult<void> done = other.get();
    if (result.ok() && !done.ok()) result = std::move(done);
  }
  VELKOR_TRY(result);
  release_storage(group.values);
  return {};
}

bool row_before(const EdgeSstRow& a, const EdgeSstRow& b) {
  static_assert(std::tuple_size_v<IdBytes> == 2 * sizeof(uint64_t));
  const auto ak = id_words(a.key);
  const auto bk = id_words(b.key);
  if (ak != bk) return ak < bk;
  return id_words(a.partner) < id_words(b.partner);
}

// Turns forward rows into inverse ones in place: key and partner exchanged,
// then sorted again. A pair (key, partner) occurs once per edge type, so
// the order is total and needs no stable sort. A large list is sorted on
// the pool as well, when this thread is not one of its own (a pool thread
// waiting on the pool could wait for itself).
void invert_rows(EdgeRows& rows, IoPool* pool) {
  for (EdgeSstRow& r : rows) std::swap(r.key, r.partner);
  parallel_sort(rows.begin(), rows.end(), row_before, pool);
}

// Uploads one table's objects and keeps only its descriptor.
using UploadTable = std::function<StorageResult<FlushTable>(FlushTable)>;

// What the row-degrees side-cars of one edge type's two tables are made
// of (row_degrees_sidecar.h), by table: 0 forward, 1 inverse.
struct RowDegreeTables {
  std::optional<RowStepCounts> counts[2];
  std::optional<EdgeDegreesBinding> binding[2];
  std::string path[2];
};

// Encodes, packages and uploads the forward and the inverse table of one
// edge type; each table goes out as soon as it is encoded, so a large type
// holds one encoded table at a time.
// With `node_rows`, each table's degrees are also counted by node row into
// `row_tables`.
StorageResult<void> package_edges(const NamespaceStore& ns, IoPool* pool, const core::Schema& schema,
                                  const std::string& type, EdgeGroup& group, const UploadTable& upload,
                                  std::vector<FlushTable>& packages,
                                  SharedNodeRows* node_rows, RowDegreeTables& row_tables) {
  auto found = schema.edge_types.find(type);
  const core::EdgeTypeDef* def = found == schema.edge_types.end() ? nullptr : &found->second;
  core::profile::ProfileSpan span("flush.edges");
  EdgeTexts texts;
  {
    core::profile::ProfileSpan texts_span("flush.edges.fill_texts");
    VELKOR_TRY(fill_edge_texts(group, def, pool, texts));
  }
  const EdgeSstLayout forward_layout = edge_sst_layout(type, def, false);
  const EdgeSstLayout inverse_layout = edge_sst_layout(type, def, true);
  auto encode = [&texts, &group, pool](const EdgeSstLayout& layout, const EdgeRows& rows) {
    return encode_edge_sst_rows(layout, rows, texts.declared, group.overflow, pool);
  };
  // Each table's derived side-cars: its partner numbering and its degrees
  // (counted from the rows, tied to the encoded table).
  auto ship = [&](StorageResult<EncodedEdgeSst> encoded, bool inverse, std::optional<std::string> ranks,
                  const std::optional<EdgeDegreeCounts>& degrees,
                  std::optional<core::Uuid> id = std::nullopt) -> StorageResult<FlushTable> {
    if (!encoded.ok()) return core::Err(std::move(encoded).error());
    std::optional<core::profile::ProfileSpan> step;
    step.emplace(inverse ? "flush.edges.ship.package_inverse" : "flush.edges.ship.package_forward");
    std::optional<std::string> degree_bytes = edge_degrees_bytes(degrees, encoded.value());
    if (degree_bytes) row_tables.binding[inverse ? 1 : 0] = accepted_edge_degrees(*degree_bytes).binding;
    VELKOR_ASSIGN_OR_RETURN(PendingSst package,
                            package_edge_sst(ns.location, type, inverse, std::move(encoded).value(), id));
    FlushTable table = make_flush_table(std::move(package));
    row_tables.path[inverse ? 1 : 0] = table.sst.descriptor.path;
    attach_partner_ranks(ns.location, std::move(ranks), table);
    attach_edge_degrees(ns.location, std::move(degree_bytes), table);
    step.emplace(inverse ? "flush.edges.ship.upload_inverse" : "flush.edges.ship.upload_forward");
    return upload(std::move(table));
  };
  // The forward keys are numbered before the rows are turned around: the
  // numbers ride through the inversion sort, which then yields both
  // tables' partner numberings.
  ForwardKeyNumbering numbering = number_forward_keys(group.rows);
  auto count_by_row = [&](const EdgeRows& rows, bool inverse) {
    if (node_rows != nullptr) row_tables.counts[inverse ? 1 : 0] = node_rows->count(rows);
  };
  if (pool != nullptr && pool->size() > 1 && !pool->on_pool_thread() && group.rows.size() <= kConcurrentInverseRows) {
    EdgeRows inverse_rows = group.rows;
    invert_rows(inverse_rows, pool);
    PartnerRanksSidecars ranks = partner_ranks_sidecars(std::move(numbering), inverse_rows);
    ScopedFuture inverse = pool->submit([&] {
      const std::optional<EdgeDegreeCounts> degrees = count_edge_degrees(inverse_rows);
      count_by_row(inverse_rows, true);
      return ship(encode(inverse_layout, inverse_rows), true, std::move(ranks.inverse), degrees);
    });
    const std::optional<EdgeDegreeCounts> forward_degrees = count_edge_degrees(group.rows);
    count_by_row(group.rows, false);
    auto fwd = ship(encode(forward_layout, group.rows), false, std::move(ranks.forward), forward_degrees);
    auto inv = inverse.get();
    if (!fwd.ok()) return core::Err(std::move(fwd).error());
    if (!inv.ok()) return core::Err(std::move(inv).error());
    packages.push_back(std::move(fwd).value());
    packages.push_back(std::move(inv).value());
  } else {
    const bool overlap = pool != nullptr && pool->size() > 1 && !pool->on_pool_thread();
    std::optional<core::profile::ProfileSpan> stage;
    stage.emplace("flush.edges.encode_forward");
    // The forward degrees are counted (by key, and by node row) on the pool
    // while the forward table is encoded: both only read the rows.
    auto count_forward = [&group, &count_by_row] {
      std::optional<EdgeDegreeCounts> degrees = count_edge_degrees(group.rows);
      count_by_row(group.rows, false);
      return degrees;
    };
    std::optional<ScopedFuture<std::optional<EdgeDegreeCounts>>> counting_forward;
    if (overlap) counting_forward = pool->submit(count_forward);
    StorageResult<EncodedEdgeSst> forward = encode(forward_layout, group.rows);
    const std::optional<EdgeDegreeCounts> forward_degrees =
        counting_forward ? counting_forward->get() : count_forward();
    stage.emplace("flush.edges.invert");
    // The forward table is packaged and uploaded on the pool while this
    // thread turns the rows around (neither reads what the other writes:
    // the encoded table holds its own bytes); the upload is done before the
    // numberings are made, so the two tables' bytes never meet in memory.
    // The forward numbering, known only once the rows are turned around,
    // follows its table as an object of its own.
    std::optional<ScopedFuture<StorageResult<FlushTable>>> sending;
    StorageResult<FlushTable> fwd = FlushTable{};
    if (overlap) {
      sending = pool->submit([&ship, &forward, &forward_degrees] {
        return ship(std::move(forward), false, std::nullopt, forward_degrees);
      });
    } else {
      fwd = ship(std::move(forward), false, std::nullopt, forward_degrees);
      if (!fwd.ok()) return core::Err(std::move(fwd).error());
    }
    invert_rows(group.rows, pool);
    stage.emplace("flush.edges.wait_forward_upload");
    if (sending) fwd = sending->get();
    if (!fwd.ok()) return core::Err(std::move(fwd).error());
    stage.emplace("flush.edges.partner_ranks");
    // The inverse degrees are counted (by key, and by node row) on the pool
    // while the numberings are made: all only read the rows.
    auto count_inverse = [&group, &count_by_row] {
      std::optional<EdgeDegreeCounts> degrees = count_edge_degrees(group.rows);
      count_by_row(group.rows, true);
      return degrees;
    };
    std::optional<ScopedFuture<std::optional<EdgeDegreeCounts>>> counting;
    if (overlap) counting = pool->submit(count_inverse);
    PartnerRanksSidecars ranks = partner_ranks_sidecars(std::move(numbering), group.rows, pool);
    // The inverse table is named now, so that its numbering goes out with
    // the forward one: neither is held through the inverse table's
    // encoding, the type's largest working set.
    const core::Uuid inverse_id = core::Uuid::new_v7();
    std::vector<SstObject> numberings;
    for (std::optional<SstObject> object :
         {partner_ranks_object(ns.location, std::move(ranks.forward), fwd.value()),
          partner_ranks_object(ns.location, std::move(ranks.inverse), edge_sst_file_name(inverse_id, type, true))}) {
      if (object) numberings.push_back(std::move(*object));
    }
    std::vector<ScopedFuture<StorageResult<void>>> ranks_sending;
    for (SstObject& object : numberings) {
      if (overlap) {
        // The task owns the bytes, which go as soon as they are written.
        ranks_sending.push_back(pool->submit([&ns, object = std::move(object)] {
          return upload_sst_object(*ns.store, object.path, object.bytes);
        }));
      } else {
        VELKOR_TRY(upload_sst_object(*ns.store, object.path, object.bytes));
      }
    }
    numberings.clear();
    packages.push_back(std::move(fwd).value());
    const std::optional<EdgeDegreeCounts> inverse_degrees = counting ? counting->get() : count_inverse();
    for (auto& sending_ranks : ranks_sending) {
      StorageResult<void> sent = sending_ranks.get();
      if (!sent.ok()) return core::Err(std::move(sent).error());
    }
    stage.emplace("flush.edges.encode_inverse");
    StorageResult<EncodedEdgeSst> inverse = encode(inverse_layout, group.rows);
    stage.emplace("flush.edges.ship_inverse");
    // The rows and their texts are spent: give them back before the
    // inverse table goes out.
    release_storage(group.rows);
    release_storage(group.overflow);
    texts = EdgeTexts{};
    VELKOR_ASSIGN_OR_RETURN(FlushTable inv, ship(std::move(inverse), true, std::nullopt, inverse_degrees, inverse_id));
    packages.push_back(std::move(inv));
  }
  release_storage(group.rows);
  release_storage(group.overflow);
  return {};
}

// Objects uploaded on the pool as they are handed over, from any thread;
// wait() gives the first failure. Off when there is no pool, when the
// caller is one of its threads (which must not wait on it), or with
// VELKOR_FLUSH_EARLY_UPLOADS=0 (the objects then go out together once all
// are made).
class EarlyUploads {
 public:
  EarlyUploads(const NamespaceStore& ns, IoPool* pool)
      : store_(ns.store),
        pool_(pool != nullptr && !pool->on_pool_thread() && core::switch_on("VELKOR_FLUSH_EARLY_UPLOADS") ? pool
                                                                                                          : nullptr) {}
  bool on() const { return pool_ != nullptr; }
  void send(const SstObject& object) {
    std::lock_guard lock(mutex_);
    sending_.push_back(pool_->submit([store = store_, object] {
      return upload_sst_object(*store, object.path, object.bytes);
    }));
  }
  StorageResult<void> wait() {
    std::lock_guard lock(mutex_);
    StorageResult<void> first;
    for (auto& one : sending_) {
      StorageResult<void> result = one.get();
      if (!result.ok() && first.ok()) first = std::move(result);
    }
    sending_.clear();
    return first;
  }

 private:
  std::shared_ptr<ObjectStore> store_;
  IoPool* pool_;
  std::mutex mutex_;
  std::vector<ScopedFuture<StorageResult<void>>> sending_;
};

// Writes the row-degrees side-car of each table counted by node row whose
// other table was counted too (its partners are that table's keys).
StorageResult<void> upload_row_degrees(const NamespaceStore& ns, const std::vector<FlushTable>& packages,
                                       std::map<std::string, RowDegreeTables>& row_tables) {
  auto node_table = std::find_if(packages.begin(), packages.end(),
                                 [](const FlushTable& t) { return t.sst.descriptor.kind == SstKind::kNodes; });
  if (node_table == packages.end()) return {};
  const std::string& node_path = node_table->sst.descriptor.path;
  for (auto& [type, tables] : row_tables) {
    if (!tables.counts[0] || !tables.counts[1]) continue;
    for (int t = 0; t < 2; ++t) {
      std::optional<std::string> path = row_degrees_path(tables.path[t]);
      if (!tables.binding[t] || !path) continue;
      const size_t slash = path->rfind('/');
      SharedBytes bytes = make_shared_bytes(
          row_degrees_bytes(*tables.counts[t], tables.counts[1 - t]->keys_not_live, *tables.binding[t], node_path));
      VELKOR_TRY(upload_sst_object(*ns.store, level0_object(ns.location, path->substr(slash + 1)), bytes));
    }
    tables = RowDegreeTables{};
  }
  return {};
}

}  // namespace

std::vector<core::PropertyDefRepr> indexed_property_list(const core::Schema& schema) {
  std::map<std::string, core::PropertyDefRepr> by_name;
  for (const auto& [label, def] : schema.labels) {
    for (const core::PropertyDefRepr& p : def.properties) {
      if (!p.indexed || by_name.count(p.name)) continue;
      core::PropertyDefRepr copy = p;
      copy.unique = false;
      by_name.emplace(p.name, std::move(copy));
    }
  }
  std::vector<core::PropertyDefRepr> out;
  for (auto& [name, def] : by_name) out.push_back(std::move(def));
  return out;
}

FlushProperties flush_property_list(const core::Schema& schema, const core::NameInterner& label_dict) {
  FlushProperties out{indexed_property_list(schema), {}};
  std::map<std::string, std::vector<const core::LabelDef*>> unique_on;
  for (const auto& [label, def] : schema.labels) {
    for (const core::PropertyDefRepr& p : def.properties) {
      if (p.unique) unique_on[p.name].push_back(&def);
    }
  }
  for (const auto& [name, defs] : unique_on) {
    // The side-car maps a text to one node whatever its labels: with two
    // labels holding the property unique, one text may rightly name a node
    // of each, so such a property gets none (its lookups fall back).
    if (defs.size() != 1 || !core::check_indexed_property_name(name).ok()) continue;
    const std::optional<uint32_t> label = label_dict.lookup(defs.front()->name);
    if (!label) continue;  // no node carries it yet
    out.unique_label.emplace(name, *label);
    auto listed = std::find_if(out.properties.begin(), out.properties.end(),
                               [&](const core::PropertyDefRepr& p) { return p.name == name; });
    if (listed == out.properties.end()) {
      for (const core::PropertyDefRepr& p : defs.front()->properties) {
        if (p.name != name) continue;
        core::PropertyDefRepr copy = p;
        copy.indexed = false;
        listed = out.properties.insert(
            std::lower_bound(out.properties.begin(), out.properties.end(), name,
                             [](const core::PropertyDefRepr& a, const std::string& b) { return a.name < b; }),
            std::move(copy));
        break;
      }
    }
    listed->unique = true;
  }
  return out;
}

namespace {

// Writes and publishes the tables of a grouped memtable of `entries` entries.
StorageResult<LoadedManifest> write_grouped(const NamespaceStore& ns, IoPool* pool, const core::Schema& schema,
                                            const WriterIdentity& writer, const LoadedManifest& base,
                                            Grouped grouped, size_t entries) {
  // The node table and each edge type's pair of tables are encoded and
  // uploaded at once, on the pool when there is one (each encoding is
  // independent and reads only the memtable): a table's objects go out as
  // soon as they are encoded, and their bytes are released right after.
  // The descriptors are listed in the order node table, edge types by
  // name, whatever order the jobs finish in.
  using Encoded = StorageResult<std::vector<FlushTable>>;
  // A large memtable's tables are encoded one after another, so that the
  // working memory of one (rows, sections, table bytes) comes and goes
  // before the next one's; a small one's at once.
  const bool at_once = entries <= kConcurrentFlushEntries;
  auto upload = [&](FlushTable table) -> StorageResult<FlushTable> {
    VELKOR_TRY(upload_pending_ssts(ns.store, pool, {table}));
    table.sst.table_bytes.reset();
    table.bloom.reset();
    table.sidecars.clear();
    // The next table's large buffers come from fresh mappings, not from
    // the heap pages this one's working memory freed: give those back.
    if (!at_once) release_free_heap();
    return table;
  };
  std::vector<std::function<Encoded()>> jobs;
  const size_t node_helpers = pool == nullptr || pool->size() < 2 ? 0 : std::min(pool->size() - 1, kNodeTableHelpers);
  FlushProperties sidecar_properties = flush_property_list(schema, base.manifest.label_dict);
  NodeTableGather gather(std::move(sidecar_properties.properties), std::move(sidecar_properties.unique_label));
  gather.expect_rows(grouped.nodes.size());
  // When this flush's node table will be the only one, the edge tables of
  // a type none of the tables holds yet get their degrees laid out by its
  // rows (row_degrees_sidecar.h): the node rows' ids are kept for them.
  const bool first_node_table =
      !grouped.nodes.empty() && !grouped.edges.empty() &&
      std::none_of(base.manifest.ssts.begin(), base.manifest.ssts.end(),
                   [](const SstDescriptor& table) { return table.kind == SstKind::kNodes; });
  std::map<std::string, RowDegreeTables> row_tables;
  for (const auto& [type, group] : grouped.edges) {
    const bool held =
        std::any_of(base.manifest.ssts.begin(), base.manifest.ssts.end(), [&](const SstDescriptor& table) {
          return (table.kind == SstKind::kEdgesFwd || table.kind == SstKind::kEdgesInv) && table.scope == type;
        });
    if (first_node_table && !held) row_tables[type];
  }
  std::optional<SharedNodeRows> node_rows;
  if (!row_tables.empty()) node_rows.emplace(flush_node_rows(grouped.nodes), 2 * row_tables.size());
  if (!grouped.nodes.empty()) {
    jobs.push_back([&]() -> Encoded {
      core::profile::ProfileSpan node_span("flush.node_table");
      std::optional<core::profile::ProfileSpan> stage;
      stage.emplace("flush.node_table.write");
      VELKOR_ASSIGN_OR_RETURN(EncodedNodeSst written,
                              write_node_table(grouped.nodes, gather, node_helpers));
      stage.emplace("flush.node_table.sidecars");
      release_storage(grouped.nodes);
      // The node records of a drained memtable are spent too (the edge
      // jobs read the kept values and texts only).
      for (KeptRecords& kept : grouped.kept) release_storage(kept.buffers);
      // Off the pool, the table's objects go out on it as each is made,
      // while the side-cars after it are still being built.
      EarlyUploads early(ns, pool);
      const SendNodeObject send = [&early](const SstObject& object) { early.send(object); };
      StorageResult<FlushTable> node_package = flush_node_sst(ns, std::move(gather), std::move(written), schema.labels,
                                                              base.manifest.label_dict, early.on() ? &send : nullptr);
      stage.emplace("flush.node_table.upload");
      StorageResult<void> early_sent = early.wait();
      if (!node_package.ok()) return core::Err(std::move(node_package).error());
      VELKOR_TRY(early_sent);
      VELKOR_ASSIGN_OR_RETURN(FlushTable sent, upload(std::move(node_package).value()));
      std::vector<FlushTable> out;
      out.push_back(std::move(sent));
      return out;
    });
  }
  for (auto& [type, group] : grouped.edges) {
    auto counted = row_tables.find(type);
    RowDegreeTables* by_row = counted == row_tables.end() ? nullptr : &counted->second;
    jobs.push_back([&, type_name = &type, edge_group = &group, by_row]() -> Encoded {
      std::vector<FlushTable> out;
      RowDegreeTables unused;
      VELKOR_TRY(package_edges(ns, pool, schema, *type_name, *edge_group, upload, out, by_row == nullptr ? nullptr : &*node_rows, by_row == nullptr ? unused : *by_row));
      return out;
    });
  }
  std::vector<Encoded> encoded;
  core::profile::ProfileSpan tables_span("flush.tables");
  if (at_once && pool != nullptr && pool->size() > 1 && jobs.size() > 1 && !pool->on_pool_thread()) {
    // The last job (an edge type's, when there is one) runs on this thread,
    // where it may itself hand work to the pool.
    std::vector<ScopedFuture<Encoded>> running;
    running.reserve(jobs.size());
    for (size_t i = 0; i + 1 < jobs.size(); ++i) running.push_back(pool->submit(jobs[i]));
    Encoded last = jobs.back()();
    for (auto& job : running) encoded.push_back(job.get());
    encoded.push_back(std::move(last));
  } else if (!grouped.nodes.empty() && jobs.size() > 1 && pool != nullptr && pool->size() > 1 &&
             !pool->on_pool_thread()) {
    // A large memtable with both kinds of entry: the node table, whose
    // working memory is small next to an edge type's, is encoded beside
    // this thread while the edge types go one after another on it, none
    // waiting for it. Its writer compresses one row group after another
    // and leaves most threads idle meanwhile, which the edge tables take:
    // on a load of 1M nodes and 5M edges the flush took less time (a tenth
    // to a fifth) and its peak was no higher than with the edge tables held
    // back until the node table was made.
    // The node table's job runs on a thread of its own when one can be
    // started: its objects then go out on the pool at once, which it must
    // not wait on from one of the pool's threads.
    std::optional<Encoded> node_table;
    std::thread node_thread;
    struct JoinOnExit {
      std::thread& thread;
      ~JoinOnExit() {
        if (thread.joinable()) thread.join();
      }
    } join_node_thread{node_thread};
    std::optional<ScopedFuture<Encoded>> on_pool;
    try {
      node_thread = std::thread([&] { node_table.emplace(jobs.front()()); });
    } catch (const std::system_error&) {
      on_pool.emplace(pool->submit(jobs.front()));
    }
    std::vector<Encoded> edges;
    for (size_t i = 1; i < jobs.size(); ++i) edges.push_back(jobs[i]());
    if (node_thread.joinable()) node_thread.join();
    encoded.push_back(on_pool ? on_pool->get() : std::move(*node_table));
    for (Encoded& e : edges) encoded.push_back(std::move(e));
  } else {
    for (auto& job : jobs) encoded.push_back(job());
  }
  std::vector<FlushTable> packages;
  for (Encoded& tables : encoded) {
    if (!tables.ok()) return core::Err(std::move(tables).error());
    for (FlushTable& table : *tables) packages.push_back(std::move(table));
  }
  node_rows.reset();
  core::profile::ProfileSpan tail_span("flush.row_degrees_and_manifest");
  if (!row_tables.empty()) VELKOR_TRY(upload_row_degrees(ns, packages, row_tables));

  Manifest next = next_manifest(base.manifest, writer.writer_id);
  next.schema = schema;
  for (FlushTable& p : packages) next.ssts.push_back(std::move(p.sst.descriptor));
  next.wal_segments.clear();
  return commit_manifest(ns, writer, base, std::move(next));
}

}  // namespace

StorageResult<LoadedManifest> write_l0_ssts(const NamespaceStore& ns, IoPool* pool, const core::Schema& schema,
                                            const WriterIdentity& writer, const LoadedManifest& base,
                                            const MemMap& memtable) {
  if (base.manifest.epoch > writer.epoch) return core::Err(StorageError::fenced(writer.epoch, base.manifest.epoch));
  if (memtable.empty()) return base;
  return write_grouped(ns, pool, schema, writer, base, group(memtable, schema, pool), memtable.size());
}

StorageResult<LoadedManifest> write_l0_ssts_draining(const NamespaceStore& ns, IoPool* pool,
                                                     const core::Schema& schema, const WriterIdentity& writer,
                                                     const LoadedManifest& base, MemMap memtable) {
  if (base.manifest.epoch > writer.epoch) return core::Err(StorageError::fenced(writer.epoch, base.manifest.epoch));
  if (memtable.empty()) return base;
  const size_t entries = memtable.size();
  return write_grouped(ns, pool, schema, writer, base, group_drained(std::move(memtable), schema, pool), entries);
}

}  // namespace velkor::storage
