// scan_edge_type_columns: the merge of an edge type's versions, then its
// property columns parsed from the streams in place (edge_type_columns.h).
#include "storage/read/edge_type_columns.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "core/json_record.h"
#include "core/profile.h"
#include "core/switches.h"
#include "core/tagged_json.h"
#include "core/write_record.h"
#include "storage/read/adjacency_cache.h"
#include "storage/read/edge_columns_fold.h"
#include "storage/read/edge_columns_kept.h"
#include "storage/read/edge_read_support.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/memory_view_name.h"
#include "storage/read/partner_object_ranges.h"
#include "storage/read/partner_ranged_read.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/sst/byte_coding.h"
#include "storage/sst/edges/edge_sst_ranged.h"
#include "storage/sst/edges/property_frames_section.h"
#include "storage/sst/edges/property_stream.h"
#include "storage/sst/scan_threads.h"

namespace velkor::storage {
namespace {

constexpr uint32_t kNotKept = std::numeric_limits<uint32_t>::max();
// Frames of a lead stream handed to one task (each about
// kPropertyFrameBytes decompressed).
constexpr size_t kFramesPerTask = 4;
// Rows per task when streams are read from whole decoded rows.
constexpr uint64_t kRowsPerTask = 64 * 1024;

// What one edge's value of one column parsed to.
enum Tag : uint8_t { kNone = 0, kInt = 1, kFloat = 2, kOther = 3 };

// One table of the type.
struct TableSource {
  std::shared_ptr<const EdgeSstReader> reader;
  std::string path;
  std::vector<uint32_t> out;  // per table edge: its output edge, or kNotKept
  // Set when `reader` holds the table's head alone: the sections read by
  // ranges (checked against their checksums), by offset.
  std::optional<std::vector<std::pair<uint64_t, SharedBytes>>> sections_read;
};

// The bytes of section `e` of `table`; none when they are not at hand (a
// section the head's reader did not read, or past the table).
std::optional<std::string_view> section_view(const TableSource& table, const SectionEntry& e) {
  if (table.sections_read) {
    for (const auto& [offset, bytes] : *table.sections_read) {
      if (offset == e.offset && bytes->size() == e.length) return std::string_view(*bytes);
    }
    return std::nullopt;
  }
  const SharedBytes& bytes = table.reader->bytes;
  if (bytes == nullptr || e.offset > bytes->size() || e.length > bytes->size() - e.offset) return std::nullopt;
  return std::string_view(*bytes).substr(e.offset, e.length);
}

// One version of an edge, for the merge of several sources.
struct Version {
  core::NodeId key;
  core::NodeId partner;
  uint64_t lsn = 0;
  uint32_t source = 0;  // 0: memory, t + 1: table t
  uint32_t row = 0;     // in its source
  bool live = false;
};

// The cells of one column, per output edge, and the values that are no
// plain number (rare), by output edge.
struct ColumnCells {
  ScanVector<uint8_t> tags;
  ScanVector<uint64_t> words;
  std::mutex others_mutex;
  std::vector<std::pair<uint32_t, core::PropertyValue>> others;

  void put(uint32_t out, core::PropertyValue value, std::vector<std::pair<uint32_t, core::PropertyValue>>& local) {
    if (const auto* n = value.get_if<int64_t>()) {
      tags[out] = kInt;
      words[out] = static_cast<uint64_t>(*n);
    } else if (const auto* d = value.get_if<double>()) {
      tags[out] = kFloat;
      std::memcpy(&words[out], d, sizeof(double));
    } else if (value.is_null()) {
      tags[out] = kNone;
    } else {
      tags[out] = kOther;
      local.emplace_back(out, std::move(value));
    }
  }
  void keep(std::vector<std::pair<uint32_t, core::PropertyValue>>& local) {
    if (local.empty()) return;
    std::lock_guard<std::mutex> lock(others_mutex);
    for (auto& entry : local) others.push_back(std::move(entry));
    local.clear();
  }
};

// The first error of tasks run on several threads.
struct FirstError {
  std::mutex mutex;
  std::optional<StorageError> error;
  void take(StorageResult<void> r) {
    if (r.ok()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::move(r).error();
  }
};

ScanThreads* scan_threads(const Snapshot& snap) {
  return snap.sst_cache() ? &snap.sst_cache()->node_scans().threads() : nullptr;
}

// The memtable's versions of the type, keyed for `direction`, with the
// asked values of the live ones (by version).
StorageResult<void> gather_memory(const Snapshot& snap, std::string_view edge_type, EdgeDirection direction,
                                  std::span<const std::string> properties, std::vector<Version>& versions,
                                  std::vector<std::vector<core::PropertyValue>>& values) {
  return snap.for_each_mem_entry(false, [&](const MemKey& key, const MemEntry& entry) -> StorageResult<void> {
    if (!key.is_edge() || key.edge_type != edge_type) return {};
    Version v;
    v.key = direction == EdgeDirection::kOut ? key.src() : key.dst;
    v.partner = direction == EdgeDirection::kOut ? key.dst : key.src();
    v.lsn = entry.lsn;
    v.row = static_cast<uint32_t>(values.size());
    v.live = entry.value.is_put();
    std::vector<core::PropertyValue> row(properties.size());
    if (v.live) {
      auto decoded = core::decode_edge_json(entry.value.record());
      if (!decoded.ok()) {
        return core::Err(StorageError::undecodable_edge(edge_type, key.src(), key.dst, std::move(decoded).error()));
      }
      for (size_t p = 0; p < properties.size(); ++p) {
        auto it = decoded->properties.find(properties[p]);
        if (it != decoded->properties.end()) row[p] = std::move(it->second);
      }
    }
    values.push_back(std::move(row));
    versions.push_back(std::move(v));
    return {};
  });
}

// A table's edges in its order, handed to `each(key, partner, lsn,
// tombstone, row)`.
template <class Each>
StorageResult<void> each_table_edge(const EdgeSstReader& reader, Each each) {
  VELKOR_ASSIGN_OR_RETURN(std::string_view lsns, edge_section_bytes(reader, SectionKind::kLsn));
  std::string_view bits;
  if (find_edge_section(reader, SectionKind::kTombstones) != nullptr) {
    VELKOR_ASSIGN_OR_RETURN(bits, edge_section_bytes(reader, SectionKind::kTombstones));
  }
  if (lsns.size() < reader.edge_count * 8 || (!bits.empty() && bits.size() * 8 < reader.edge_count)) {
    return core::Err(StorageError::corrupted("<edges>", "Lsn or Tombstones section shorter than edge_count"));
  }
  uint64_t seen = 0;
  bool overrun = false;
  VELKOR_TRY(scan_edge_sst_keys(reader, 0, reader.key_count,
                                [&](const IdBytes& key, std::span<const IdBytes> partners, uint64_t first_edge) {
                                  if (first_edge + partners.size() > reader.edge_count) {
                                    overrun = true;
                                    return;
                                  }
                                  const core::NodeId k(key);
                                  for (size_t j = 0; j < partners.size(); ++j) {
                                    const uint64_t e = first_edge + j;
                                    uint64_t lsn;
                                    std::memcpy(&lsn, lsns.data() + e * 8, 8);
                                    const bool tombstone =
                                        !bits.empty() && ((static_cast<uint8_t>(bits[e / 8]) >> (e % 8)) & 1) != 0;
                                    each(k, core::NodeId(partners[j]), lsn, tombstone, e);
                                  }
                                  seen += partners.size();
                                }));
  if (overrun || seen != reader.edge_count) {
    return core::Err(StorageError::corrupted("<edges>", "partner blocks do not hold edge_count edges"));
  }
  return {};
}

// Appends the edge (key, partner) to the output.
void emit(EdgeTypeColumns& out, const core::NodeId& key, const core::NodeId& partner) {
  if (out.keys.empty() || out.keys.back() != key) {
    out.keys.push_back(key);
    out.offsets.push_back(out.partners.size());
  }
  out.partners.push_back(partner);
}

// Keys of one table read per task when its edges are read on several
// threads.
constexpr uint64_t kKeysPerTask = uint64_t{1} << 15;

// One table without tombstones, nothing in memory: every edge as it lies,
// key ranges read on the scan threads straight into their places.
StorageResult<void> read_whole_table(const Snapshot& snap, TableSource& table, EdgeTypeColumns& out) {
  const EdgeSstReader& reader = *table.reader;
  if (reader.cumulative_degrees.size() != reader.key_count + 1 ||
      reader.cumulative_degrees.back() != reader.edge_count) {
    return core::Err(StorageError::corrupted("<edges>", "cumulative degrees do not match edge_count"));
  }
  table.out.resize(reader.edge_count);
  out.keys.resize(reader.key_count);
  out.partners.resize(reader.edge_count);
  out.offsets.assign(reader.cumulative_degrees.begin(), reader.cumulative_degrees.end() - 1);
  const size_t tasks = static_cast<size_t>((reader.key_count + kKeysPerTask - 1) / kKeysPerTask);
  FirstError first_error;
  run_scan_tasks(
      tasks, [] { return 0; },
      [&](int, size_t task) {
        const uint64_t first = task * kKeysPerTask;
        uint64_t k = first;
        first_error.take(scan_edge_sst_keys(
            reader, first, std::min(reader.key_count, first + kKeysPerTask),
            [&](const IdBytes& key, std::span<const IdBytes> partners, uint64_t first_edge) {
              // A block whose count disagrees with the degrees is damage;
              // its edges are not placed.
              if (first_edge != reader.cumulative_degrees[k] ||
                  first_edge + partners.size() != reader.cumulative_degrees[k + 1]) {
                first_error.take(core::Err(StorageError::corrupted("<edges>", "partner block counts disagree with degrees")));
                return;
              }
              out.keys[k] = core::NodeId(key);
              for (size_t j = 0; j < partners.size(); ++j) {
                out.partners[first_edge + j] = core::NodeId(partners[j]);
                table.out[first_edge + j] = static_cast<uint32_t>(first_edge + j);
              }
              ++k;
            }));
      },
      scan_threads(snap));
  if (first_error.error) return core::Err(std::move(*first_error.error));
  return {};
}

// One table alone, nothing in memory: its live edges as they lie.
StorageResult<void> merge_one_table(const Snapshot& snap, TableSource& table, EdgeTypeColumns& out) {
  const EdgeSstReader& reader = *table.reader;
  if (find_edge_section(reader, SectionKind::kTombstones) == nullptr) return read_whole_table(snap, table, out);
  table.out.assign(reader.edge_count, kNotKept);
  out.partners.reserve(reader.edge_count);
  out.keys.reserve(reader.key_count);
  out.offsets.reserve(reader.key_count + 1);
  return each_table_edge(reader, [&](const core::NodeId& key, const core::NodeId& partner, uint64_t, bool tombstone,
                                     uint64_t row) {
    if (tombstone) return;
    table.out[row] = static_cast<uint32_t>(out.partners.size());
    emit(out, key, partner);
  });
}

// Several sources: every version, sorted, the winner of each pair kept.
StorageResult<void> merge_versions(std::vector<Version>& versions, std::vector<TableSource>& tables,
                                   std::vector<uint32_t>& memory_out, EdgeTypeColumns& out) {
  for (size_t t = 0; t < tables.size(); ++t) {
    TableSource& table = tables[t];
    table.out.assign(table.reader->edge_count, kNotKept);
    versions.reserve(versions.size() + table.reader->edge_count);
    VELKOR_TRY(each_table_edge(*table.reader, [&](const core::NodeId& key, const core::NodeId& partner, uint64_t lsn,
                                                  bool tombstone, uint64_t row) {
      versions.push_back(Version{key, partner, lsn, static_cast<uint32_t>(t + 1), static_cast<uint32_t>(row), !tombstone});
    }));
    VELKOR_TRY(check_read_deadline());
  }
  // Equal LSNs: the version met first wins (memory in its walk's order,
  // then the tables in manifest order), as the other edge reads merge.
  std::stable_sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.partner != b.partner) return a.partner < b.partner;
    if (a.lsn != b.lsn) return a.lsn > b.lsn;
    return a.source < b.source;
  });
  VELKOR_TRY(check_read_deadline());
  for (size_t i = 0; i < versions.size(); ++i) {
    const Version& v = versions[i];
    if (i > 0 && versions[i - 1].key == v.key && versions[i - 1].partner == v.partner) continue;
    if (!v.live) continue;
    const auto at = static_cast<uint32_t>(out.partners.size());
    if (v.source == 0) {
      memory_out[v.row] = at;
    } else {
      tables[v.source - 1].out[v.row] = at;
    }
    emit(out, v.key, v.partner);
  }
  return {};
}

// ---- Property values.

// A stream's rows for some run of a table's rows: row r is rows->at(r - base).
struct StreamView {
  const PropertyStreamRows* rows = nullptr;
  uint64_t base = 0;
  std::optional<std::string_view> at(uint64_t row) const {
    if (rows == nullptr || row < base) return std::nullopt;
    return rows->at(row - base);
  }
};

// What the parse of one table needs: per asked property, its declared
// stream when it has one (index into `declared`), and the overflow stream.
struct ParsePlan {
  std::span<const std::string> properties;
  std::vector<std::optional<size_t>> declared_of;  // per property
  std::vector<ColumnCells>* cells = nullptr;  // per property, by table row
};

StorageError declared_error(const std::string& name, uint64_t row, const core::JsonError& error) {
  return StorageError::invariant("edge declared property '" + name + "' decode at idx " + std::to_string(row) + ": " +
                                 error.to_string());
}

// The number token at `text[pos]` as the tagged form reads it: an
// integer that fits is I64 ("-0" is F64), anything with a fraction or an
// exponent, or too large, F64. False when the token is not a plain JSON
// number (the general reader then reads the text).
bool read_plain_number(std::string_view text, size_t& pos, core::PropertyValue& value) {
  const size_t start = pos;
  size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  bool is_float = false;
  if (i < text.size() && text[i] == '.') {
    is_float = true;
    ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  const char* first = text.data() + start;
  const char* last = text.data() + i;
  if (!is_float && !(last - first == 2 && first[0] == '-' && first[1] == '0')) {
    int64_t n = 0;
    auto [end, error] = std::from_chars(first, last, n);
    if (error == std::errc() && end == last) {
      value = core::PropertyValue(n);
      pos = i;
      return true;
    }
    if (error != std::errc::result_out_of_range) return false;
  }
  double d = 0;
  auto [end, error] = std::from_chars(first, last, d);
  if (error != std::errc() || end != last) return false;
  value = core::PropertyValue(d);
  pos = i;
  return true;
}

// An overflow text of the writer's plain shape, `{"k":number,...}` with
// keys of ASCII without escapes, read without the general reader: the
// values of `names` go to `found`. False when the text has any other
// shape, for the general reader to read.
bool read_plain_overflow(std::string_view text, std::span<const std::string> names,
                         std::vector<core::PropertyValue>& found, std::vector<uint8_t>& has) {
  size_t pos = 0;
  if (text.size() < 2 || text[0] != '{') return false;
  ++pos;
  if (text[pos] == '}') return pos + 1 == text.size();
  while (true) {
    if (pos >= text.size() || text[pos] != '"') return false;
    const size_t key_start = ++pos;
    while (pos < text.size() && text[pos] != '"') {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++pos;
    }
    if (pos + 1 >= text.size() || text[pos + 1] != ':') return false;
    const std::string_view key = text.substr(key_start, pos - key_start);
    pos += 2;
    core::PropertyValue value;
    if (!read_plain_number(text, pos, value)) return false;
    for (size_t p = 0; p < names.size(); ++p) {
      if (names[p] == key) {
        found[p] = std::move(value);
        has[p] = 1;
        break;
      }
    }
    if (pos >= text.size()) return false;
    if (text[pos] == '}') return pos + 1 == text.size();
    if (text[pos] != ',') return false;
    ++pos;
  }
}

// Parses rows [from, to) of a table into the cells of those rows.
StorageResult<void> parse_rows(const ParsePlan& plan, uint64_t from, uint64_t to, const StreamView& overflow,
                               std::span<const StreamView> declared) {
  const size_t n = plan.properties.size();
  std::vector<core::PropertyValue> found(n);
  std::vector<uint8_t> has(n);
  std::vector<std::vector<std::pair<uint32_t, core::PropertyValue>>> local(n);
  for (uint64_t row = from; row < to; ++row) {
    const auto at = static_cast<uint32_t>(row);
    std::fill(has.begin(), has.end(), 0);
    std::optional<std::string_view> text = overflow.at(row);
    if (text && !read_plain_overflow(*text, plan.properties, found, has)) {
      std::fill(has.begin(), has.end(), 0);
      core::JsonReader reader(*text, core::JsonReader::Utf8::kValidate);
      auto read = core::read_map(reader, [&](std::string_view key, core::JsonReader& r) -> core::Result<void, core::JsonError> {
        for (size_t p = 0; p < n; ++p) {
          if (plan.properties[p] != key) continue;
          auto value = core::read_tagged_value(r);
          if (!value.ok()) {
            return core::Err(core::json_error_within("property `" + std::string(key) + "`", std::move(value).error()));
          }
          found[p] = std::move(value).value();
          has[p] = 1;
          return {};
        }
        return r.skip_value();
      });
      if (read.ok()) read = reader.finish();
      if (!read.ok()) return core::Err(StorageError(std::move(read).error()));
    }
    for (size_t p = 0; p < n; ++p) {
      if (plan.declared_of[p]) {
        if (std::optional<std::string_view> own = declared[*plan.declared_of[p]].at(row)) {
          size_t pos = 0;
          if (!read_plain_number(*own, pos, found[p]) || pos != own->size()) {
            auto value = core::decode_value_json_bytes(*own);
            if (!value.ok()) return core::Err(declared_error(plan.properties[p], row, value.error()));
            found[p] = std::move(value).value();
          }
          has[p] = 1;
        }
      }
      if (has[p] != 0) (*plan.cells)[p].put(at, std::move(found[p]), local[p]);
    }
  }
  for (size_t p = 0; p < n; ++p) (*plan.cells)[p].keep(local[p]);
  return {};
}

// One stream of a table to read: its section and, when written as frames,
// where they lie.
struct TableStream {
  std::string name;
  const SectionEntry* section = nullptr;
  std::vector<PropertyStreamFrame> frames;  // empty: read whole
};

const SectionEntry* section_named(const EdgeSstReader& reader, SectionKind kind, std::string_view name) {
  for (const SectionEntry& e : reader.sections) {
    if (e.kind == kind && e.name == name) return &e;
  }
  return nullptr;
}

// The frames of a stream, when it has a frames section that decodes.
std::vector<PropertyStreamFrame> frames_of(const TableSource& table, const SectionEntry& stream) {
  const EdgeSstReader& reader = *table.reader;
  const SectionEntry* frames = section_named(reader, SectionKind::kPropertyFrames, stream.name);
  if (frames == nullptr || stream.codec != static_cast<uint8_t>(SectionCodec::kZstd)) return {};
  const std::optional<std::string_view> bytes = section_view(table, *frames);
  if (!bytes) return {};
  auto decoded = decode_property_frames_section(stream.name, *bytes, stream.length, reader.edge_count);
  if (!decoded.ok()) return {};
  return std::move(decoded).value();
}

// Decodes frames [first, end) of `stream` of `table`.
StorageResult<PropertyStreamRows> decode_frames(const TableSource& table, const TableStream& stream, size_t first,
                                                size_t end) {
  const PropertyStreamFrame& last = stream.frames[end - 1];
  const uint64_t begin = stream.frames[first].offset;
  const uint64_t stop = last.offset + last.length;
  const std::optional<std::string_view> section = section_view(table, *stream.section);
  if (!section || stop < begin || stop > section->size()) {
    return core::Err(StorageError::corrupted("<edges>", "property frames past the table"));
  }
  for (size_t i = first; i < end; ++i) core::profile::record("decode_property_frames", 0);
  return decode_property_frames(stream.name, stream.frames, first, end, section->substr(begin, stop - begin));
}


// Whether a table's value of `name` is read from a declared stream of its
// own (else from the overflow maps alone).
bool reads_declared_stream(const EdgeSstReader& reader, const std::vector<std::string>& declared_names,
                           const std::string& name) {
  return std::find(declared_names.begin(), declared_names.end(), name) != declared_names.end() &&
         section_named(reader, SectionKind::kPropertyStream, name) != nullptr;
}

// The values of `properties` at every row of one table, into `cells` (one
// per property, sized to the table's rows).
StorageResult<void> parse_table(const Snapshot& snap, const std::vector<std::string>& declared_names,
                                const TableSource& table, std::span<const std::string> properties,
                                std::vector<ColumnCells>& cells) {
  const EdgeSstReader& reader = *table.reader;
  ParsePlan plan;
  plan.properties = properties;
  plan.cells = &cells;
  std::vector<std::string> declared;  // the asked properties with a declared stream
  for (const std::string& name : properties) {
    if (reads_declared_stream(reader, declared_names, name)) {
      plan.declared_of.push_back(declared.size());
      declared.push_back(name);
    } else {
      plan.declared_of.push_back(std::nullopt);
    }
  }
  FirstError first_error;
  const uint64_t rows = reader.edge_count;

  // Streams the byte cache holds decoded.
  if (snap.sst_cache()) {
    if (std::shared_ptr<const EdgePropertyStreams> held = snap.sst_cache()->edge_streams().get(table.path)) {
      StreamView overflow{held->overflow ? &*held->overflow : nullptr, 0};
      std::vector<StreamView> views;
      for (const std::string& name : declared) {
        StreamView view;
        for (const DeclaredStream& s : held->typed) {
          if (s.first == name) view.rows = &s.second;
        }
        views.push_back(view);
      }
      const size_t tasks = static_cast<size_t>((rows + kRowsPerTask - 1) / kRowsPerTask);
      run_scan_tasks(
          tasks, [] { return 0; },
          [&](int, size_t task) {
            const uint64_t from = task * kRowsPerTask;
            first_error.take(parse_rows(plan, from, std::min(rows, from + kRowsPerTask), overflow, views));
          },
          scan_threads(snap));
      if (first_error.error) return core::Err(std::move(*first_error.error));
      return {};
    }
  }

  std::vector<TableStream> streams;  // the overflow stream first, when the table has one
  if (const SectionEntry* e = section_named(reader, SectionKind::kPropertyStream, kOverflowStreamName)) {
    streams.push_back(TableStream{std::string(kOverflowStreamName), e, frames_of(table, *e)});
  }
  const size_t first_declared = streams.size();
  for (const std::string& name : declared) {
    const SectionEntry* e = section_named(reader, SectionKind::kPropertyStream, name);
    streams.push_back(TableStream{name, e, frames_of(table, *e)});
  }
  if (streams.empty()) return {};
  const bool framed = std::all_of(streams.begin(), streams.end(), [](const TableStream& s) { return !s.frames.empty(); });
  if (framed) {
    // Tasks of a few frames of the first stream; the other streams'
    // frames holding the same rows are decoded beside them.
    const TableStream& lead = streams.front();
    const size_t tasks = (lead.frames.size() + kFramesPerTask - 1) / kFramesPerTask;
    run_scan_tasks(
        tasks, [] { return 0; },
        [&](int, size_t task) {
          const size_t f0 = task * kFramesPerTask;
          const size_t f1 = std::min(lead.frames.size(), f0 + kFramesPerTask);
          const uint64_t from = lead.frames[f0].first_row;
          const uint64_t to = lead.frames[f1 - 1].first_row + lead.frames[f1 - 1].rows;
          if (to <= from) return;
          std::vector<PropertyStreamRows> decoded(streams.size());
          std::vector<StreamView> views(streams.size());
          for (size_t s = 0; s < streams.size(); ++s) {
            auto [first, end] = s == 0 ? std::pair<size_t, size_t>{f0, f1} : frames_holding(streams[s].frames, from, to);
            auto rows_read = decode_frames(table, streams[s], first, end);
            if (!rows_read.ok()) {
              first_error.take(core::Err(std::move(rows_read).error()));
              return;
            }
            decoded[s] = std::move(rows_read).value();
            views[s] = StreamView{&decoded[s], streams[s].frames[first].first_row};
          }
          const StreamView overflow = first_declared == 1 ? views[0] : StreamView{};
          first_error.take(parse_rows(plan, from, to, overflow,
                                      std::span<const StreamView>(views).subspan(first_declared)));
        },
        scan_threads(snap));
    if (first_error.error) return core::Err(std::move(*first_error.error));
    return {};
  }
  // A table written before frames: each stream decoded whole, then parsed
  // in runs of rows (its sections read alone are all framed).
  if (table.sections_read) return core::Err(StorageError::invariant("unframed streams read by ranges"));
  std::vector<PropertyStreamRows> whole(streams.size());
  std::vector<StreamView> views(streams.size());
  for (size_t s = 0; s < streams.size(); ++s) {
    VELKOR_TRY(check_read_deadline());
    VELKOR_ASSIGN_OR_RETURN(std::optional<PropertyStreamRows> decoded, decode_property_stream_rows(reader, streams[s].name));
    if (decoded) whole[s] = std::move(*decoded);
    views[s] = StreamView{&whole[s], 0};
  }
  const StreamView overflow = first_declared == 1 ? views[0] : StreamView{};
  const size_t tasks = static_cast<size_t>((rows + kRowsPerTask - 1) / kRowsPerTask);
  run_scan_tasks(
      tasks, [] { return 0; },
      [&](int, size_t task) {
        const uint64_t from = task * kRowsPerTask;
        first_error.take(parse_rows(plan, from, std::min(rows, from + kRowsPerTask), overflow,
                                    std::span<const StreamView>(views).subspan(first_declared)));
      },
      scan_threads(snap));
  if (first_error.error) return core::Err(std::move(*first_error.error));
  return {};
}

// The typed array of cells that hold one kind of number or nothing, made
// of the cells' own arrays (left empty); null, the cells untouched, when
// they hold other values or both kinds. Cells without any value give an
// array without words (every row absent).
std::shared_ptr<TypedScanArray> typed_array(ColumnCells& cells) {
  bool ints = false;
  bool floats = false;
  for (uint8_t tag : cells.tags) {
    ints = ints || tag == kInt;
    floats = floats || tag == kFloat;
  }
  if (!cells.others.empty() || (ints && floats)) return nullptr;
  // The cells' arrays become the array's: a column is never held twice.
  auto array = std::make_shared<TypedScanArray>();
  array->floats = floats;
  if (ints || floats) array->words = std::move(cells.words);
  for (uint8_t& tag : cells.tags) tag = tag != kNone ? 1 : 0;
  array->present = std::move(cells.tags);
  return array;
}

// True when the cells hold no value.
bool no_values(const ColumnCells& cells) {
  return cells.others.empty() && std::all_of(cells.tags.begin(), cells.tags.end(), [](uint8_t t) { return t == kNone; });
}

// One table's values of one property, by table row: a typed array (maybe
// the byte cache's; without words when no row holds a value), or cells
// of mixed values.
struct TableColumn {
  std::shared_ptr<const TypedScanArray> typed;
  std::shared_ptr<ColumnCells> cells;
};

uint64_t array_weight(const TypedScanArray& array) {
  return sizeof(TypedScanArray) + array.words.capacity() * sizeof(uint64_t) + array.present.capacity();
}

// The key of a table's kept array of `name`. Which streams answer depends
// on the schema of the read: the key says whether the declared stream was
// consulted. '\x02' starts no key of a node table's arrays.
std::string array_key(const std::string& path, const EdgeSstReader& reader, const std::vector<std::string>& declared_names,
                      const std::string& name) {
  return path + "#\x02" + (reads_declared_stream(reader, declared_names, name) ? "d" : "o") + name;
}

// The columns of `properties` of one table, from the byte cache where it
// holds them, else parsed (and the typed ones kept there).
StorageResult<std::vector<TableColumn>> table_columns(const Snapshot& snap, const std::vector<std::string>& declared_names,
                                                      const TableSource& table,
                                                      std::span<const std::string> properties) {
  const EdgeSstReader& reader = *table.reader;
  SstCache* cache = snap.sst_cache().get();
  std::vector<TableColumn> out(properties.size());
  std::vector<std::string> keys(properties.size());
  std::vector<std::string> missing;
  std::vector<size_t> missing_at;
  for (size_t p = 0; p < properties.size(); ++p) {
    keys[p] = array_key(table.path, reader, declared_names, properties[p]);
    if (cache != nullptr) {
      if (auto held = cache->edge_arrays().get(keys[p])) {
        out[p].typed = std::move(held);
        continue;
      }
    }
    missing.push_back(properties[p]);
    missing_at.push_back(p);
  }
  if (missing.empty()) return out;
  std::vector<ColumnCells> cells(missing.size());
  for (ColumnCells& c : cells) {
    c.tags.assign(reader.edge_count, kNone);
    c.words.assign(reader.edge_count, 0);
  }
  VELKOR_TRY(parse_table(snap, declared_names, table, missing, cells));
  for (size_t m = 0; m < missing.size(); ++m) {
    TableColumn& column = out[missing_at[m]];
    if (std::shared_ptr<TypedScanArray> array = typed_array(cells[m])) {
      if (cache != nullptr) {
        const uint64_t weight = array_weight(*array);
        DecodedCache<TypedScanArray>& arrays = cache->edge_arrays();
        if (arrays.fits(keys[missing_at[m]].size() + weight)) arrays.insert(keys[missing_at[m]], array, weight);
      }
      column.typed = std::move(array);
    } else {
      column.cells = std::make_shared<ColumnCells>();
      column.cells->tags = std::move(cells[m].tags);
      column.cells->words = std::move(cells[m].words);
      column.cells->others = std::move(cells[m].others);
    }
  }
  return out;
}

// The value of a table row in a column, as a cell.
void copy_cell(const TableColumn& column, uint64_t row, ColumnCells& into, uint32_t at) {
  if (column.typed) {
    if (column.typed->present[row] == 0) return;
    into.tags[at] = column.typed->floats ? kFloat : kInt;
    into.words[at] = column.typed->words[row];
  } else if (column.cells) {
    into.tags[at] = column.cells->tags[row];
    into.words[at] = column.cells->words[row];
  }
}

// The column made of its cells: typed when every value is one kind of
// number.
EdgeColumn finish_column(std::string name, ColumnCells& cells) {
  EdgeColumn column;
  column.name = std::move(name);
  if (no_values(cells)) return column;
  if (std::shared_ptr<TypedScanArray> array = typed_array(cells)) {  // holds words: some value is present
    column.kind = array->floats ? EdgeColumnKind::kFloats : EdgeColumnKind::kInts;
    column.typed = std::move(array);
    return column;
  }
  column.kind = EdgeColumnKind::kValues;
  column.values.resize(cells.tags.size());
  for (size_t i = 0; i < cells.tags.size(); ++i) {
    if (cells.tags[i] == kInt) {
      column.values[i] = core::PropertyValue(static_cast<int64_t>(cells.words[i]));
    } else if (cells.tags[i] == kFloat) {
      double d;
      std::memcpy(&d, &cells.words[i], sizeof(double));
      column.values[i] = core::PropertyValue(d);
    }
  }
  for (auto& [at, value] : cells.others) column.values[at] = std::move(value);
  return column;
}

}  // namespace

core::PropertyValue EdgeColumn::value_at(size_t i) const {
  switch (kind) {
    case EdgeColumnKind::kAbsent: return core::PropertyValue();
    case EdgeColumnKind::kInts:
      return typed->present[i] != 0 ? core::PropertyValue(static_cast<int64_t>(typed->words[i])) : core::PropertyValue();
    case EdgeColumnKind::kFloats: {
      if (typed->present[i] == 0) return core::PropertyValue();
      double d;
      std::memcpy(&d, &typed->words[i], sizeof(double));
      return core::PropertyValue(d);
    }
    case EdgeColumnKind::kValues: return values[i];
  }
  return core::PropertyValue();
}

namespace {

// The scan of one table without tombstones from its head and the kept
// arrays alone; none when a column is not kept or the table has
// tombstones.
StorageResult<std::optional<EdgeTypeColumns>> scan_from_kept_arrays(const Snapshot& snapshot,
                                                                    std::string_view edge_type,
                                                                    const SstDescriptor& descriptor,
                                                                    std::span<const std::string> properties) {
  using Out = std::optional<EdgeTypeColumns>;
  SstCache* cache = snapshot.sst_cache().get();
  if (cache == nullptr) return Out();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(descriptor.path));
  VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snapshot, path, descriptor));
  VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable table, open_ranged_edge_table(std::move(head)));
  const EdgeSstReader& frame = table.frame;
  if (find_edge_section(frame, SectionKind::kTombstones) != nullptr) return Out();
  const std::vector<std::string> declared_names = declared_edge_properties(snapshot.schema(), edge_type);
  EdgeTypeColumns out;
  out.ends = false;
  out.edge_count = frame.edge_count;
  for (const std::string& name : properties) {
    auto held = cache->edge_arrays().get(array_key(path, frame, declared_names, name));
    if (!held || held->present.size() != frame.edge_count) return Out();
    EdgeColumn column;
    column.name = name;
    if (!held->words.empty()) {
      column.typed = std::move(held);
      column.kind = column.typed->floats ? EdgeColumnKind::kFloats : EdgeColumnKind::kInts;
    }
    out.columns.push_back(std::move(column));
  }
  return Out(std::move(out));
}

// The scan of one table without tombstones whose edges are its rows as
// they lie, from its head and the asked properties' streams alone, read by
// ranges: neither its keys, partners nor LSNs are fetched. None for a
// table small enough to be read whole, when a stream is not written as
// frames, or when a section read does not match the checksum its footer
// records (the whole table's read then reports it).
StorageResult<std::optional<EdgeTypeColumns>> scan_streams_alone(const Snapshot& snapshot, std::string_view edge_type,
                                                                 const SstDescriptor& descriptor,
                                                                 std::span<const std::string> properties) {
  using Out = std::optional<EdgeTypeColumns>;
  if (!ranged_read_candidate(snapshot, descriptor)) return Out();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(descriptor.path));
  VELKOR_ASSIGN_OR_RETURN(SharedBytes head, table_head(snapshot, path, descriptor));
  VELKOR_ASSIGN_OR_RETURN(RangedEdgeTable ranged, open_ranged_edge_table(std::move(head)));
  if (find_edge_section(ranged.frame, SectionKind::kTombstones) != nullptr) return Out();
  const std::vector<std::string> declared_names = declared_edge_properties(snapshot.schema(), edge_type);
  TableSource table{std::make_shared<const EdgeSstReader>(std::move(ranged.frame)), path, {}, {}};
  const EdgeSstReader& frame = *table.reader;
  // The overflow stream and the asked declared ones, each with its frames.
  std::vector<const SectionEntry*> wanted;
  auto want = [&](std::string_view name) {
    const SectionEntry* stream = section_named(frame, SectionKind::kPropertyStream, name);
    if (stream == nullptr) return true;
    const SectionEntry* frames = section_named(frame, SectionKind::kPropertyFrames, name);
    if (frames == nullptr || stream->codec != static_cast<uint8_t>(SectionCodec::kZstd)) return false;
    wanted.push_back(frames);
    wanted.push_back(stream);
    return true;
  };
  bool framed = want(kOverflowStreamName);
  for (const std::string& name : properties) {
    if (reads_declared_stream(frame, declared_names, name)) framed = framed && want(name);
  }
  if (!framed) return Out();
  std::vector<ByteRange> ranges;
  for (const SectionEntry* e : wanted) ranges.push_back(ByteRange{e->offset, e->offset + e->length});
  VELKOR_TRY(check_read_deadline());
  VELKOR_ASSIGN_OR_RETURN(std::vector<std::string> read, read_object_ranges(snapshot, path, ranges));
  table.sections_read.emplace();
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (read[i].size() != wanted[i]->length || xxh3_64(read[i]) != wanted[i]->checksum) return Out();
    table.sections_read->emplace_back(wanted[i]->offset, make_shared_bytes(std::move(read[i])));
  }
  core::profile::record("storage::scan_edge_type_columns.streams_alone", 0);
  VELKOR_ASSIGN_OR_RETURN(std::vector<TableColumn> columns,
                          table_columns(snapshot, declared_names, table, properties));
  EdgeTypeColumns out;
  out.ends = false;
  out.edge_count = frame.edge_count;
  for (size_t p = 0; p < properties.size(); ++p) {
    EdgeColumn column;
    column.name = properties[p];
    if (columns[p].typed) {
      if (!columns[p].typed->words.empty()) {
        column.typed = std::move(columns[p].typed);
        column.kind = column.typed->floats ? EdgeColumnKind::kFloats : EdgeColumnKind::kInts;
      }
    } else if (columns[p].cells) {
      column = finish_column(properties[p], *columns[p].cells);
    }
    out.columns.push_back(std::move(column));
  }
  return Out(std::move(out));
}

// The merge of the type's tables and the memtable's `versions`, and the
// asked columns; kept under `merge` when one is given.
StorageResult<EdgeTypeColumns> merge_and_read(const Snapshot& snapshot, std::string_view edge_type,
                                              EdgeDirection direction, std::span<const size_t> positions,
                                              std::span<const std::string> properties, std::vector<Version>& versions,
                                              std::vector<std::vector<core::PropertyValue>>& memory_values,
                                              std::optional<std::string> merge) {
  EdgeTypeColumns out;
  out.direction = direction;
  std::vector<TableSource> tables;
  uint64_t table_edges = 0;
  for (size_t position : positions) {
    const SstDescriptor& descriptor = snapshot.ssts()[position];
    VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(descriptor.path));
    VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<const EdgeSstReader> reader, snapshot.fetch_edge_reader(descriptor, path));
    table_edges += reader->edge_count;
    tables.push_back(TableSource{std::move(reader), std::move(path), {}});
  }
  if (table_edges + versions.size() >= kNotKept) {
    return core::Err(StorageError::invariant("edge type " + std::string(edge_type) + " holds too many edges to scan"));
  }
  VELKOR_TRY(check_read_deadline());
  std::vector<uint32_t> memory_out(memory_values.size(), kNotKept);
  if (versions.empty() && tables.size() == 1) {
    VELKOR_TRY(merge_one_table(snapshot, tables.front(), out));
  } else {
    VELKOR_TRY(merge_versions(versions, tables, memory_out, out));
  }
  versions = {};
  out.offsets.push_back(out.partners.size());
  out.edge_count = out.partners.size();
  if (properties.empty()) {
    if (merge) keep_merge(*snapshot.adjacency_cache(), *merge, out, properties);
    return out;
  }

  VELKOR_TRY(check_read_deadline());
  const std::vector<std::string> declared_names = declared_edge_properties(snapshot.schema(), edge_type);
  std::vector<std::vector<TableColumn>> by_table;
  for (const TableSource& table : tables) {
    if (std::all_of(table.out.begin(), table.out.end(), [](uint32_t at) { return at == kNotKept; })) {
      by_table.emplace_back(properties.size());
      continue;
    }
    VELKOR_ASSIGN_OR_RETURN(std::vector<TableColumn> columns, table_columns(snapshot, declared_names, table, properties));
    by_table.push_back(std::move(columns));
    VELKOR_TRY(check_read_deadline());
  }
  // Edges that are one table's rows as they lie take its arrays as they are.
  const bool one_table_as_is =
      tables.size() == 1 && out.size() == tables.front().out.size() &&
      std::all_of(memory_out.begin(), memory_out.end(), [](uint32_t at) { return at == kNotKept; });
  std::vector<ColumnCells> cells(properties.size());
  for (size_t p = 0; p < properties.size(); ++p) {
    if (one_table_as_is && by_table.front()[p].typed) {
      EdgeColumn column;
      column.name = properties[p];
      if (!by_table.front()[p].typed->words.empty()) {
        column.typed = by_table.front()[p].typed;
        column.kind = column.typed->floats ? EdgeColumnKind::kFloats : EdgeColumnKind::kInts;
      }
      out.columns.push_back(std::move(column));
      continue;
    }
    ColumnCells& c = cells[p];
    c.tags.assign(out.size(), kNone);
    c.words.assign(out.size(), 0);
    std::vector<std::pair<uint32_t, core::PropertyValue>> local;
    for (size_t t = 0; t < tables.size(); ++t) {
      const TableColumn& column = by_table[t][p];
      const std::vector<uint32_t>& rows = tables[t].out;
      for (uint64_t row = 0; row < rows.size(); ++row) {
        if (rows[row] != kNotKept) copy_cell(column, row, c, rows[row]);
      }
      if (column.cells) {
        for (const auto& [row, value] : column.cells->others) {
          if (rows[row] != kNotKept) local.emplace_back(rows[row], value);
        }
      }
    }
    for (size_t v = 0; v < memory_values.size(); ++v) {
      if (memory_out[v] != kNotKept) c.put(memory_out[v], std::move(memory_values[v][p]), local);
    }
    c.others = std::move(local);
    out.columns.push_back(finish_column(properties[p], c));
  }
  if (merge) keep_merge(*snapshot.adjacency_cache(), *merge, out, properties);
  return out;
}


// Whether the memtable's versions may be laid over the tables' kept merge;
// VELKOR_EDGE_FOLD=0 merges every version each time instead.
bool fold_allowed() { return core::switch_on("VELKOR_EDGE_FOLD"); }

// Every memtable version of the type newer than every row of its tables:
// the memtable's version of a pair then wins whatever the tables hold.
bool memory_is_newest(const Snapshot& snapshot, std::span<const size_t> positions,
                      const std::vector<Version>& versions) {
  uint64_t newest_table = 0;
  for (size_t position : positions) newest_table = std::max(newest_table, snapshot.ssts()[position].max_lsn);
  return std::all_of(versions.begin(), versions.end(), [&](const Version& v) { return v.lsn > newest_table; });
}

// The memtable's versions laid over the tables' merge (kept across
// commits, made here when not held): what the full merge gives when the
// memtable is newer than the tables, at the cost of a copy.
StorageResult<EdgeTypeColumns> fold_over_tables(const Snapshot& snapshot, std::string_view edge_type,
                                                EdgeDirection direction, std::span<const size_t> positions,
                                                std::span<const std::string> properties, std::vector<Version>& versions,
                                                std::vector<std::vector<core::PropertyValue>>& memory_values,
                                                const std::string& merge) {
  AdjacencyCache& cache = *snapshot.adjacency_cache();
  const std::string base_key = tables_merge_key(snapshot, edge_type, direction, positions);
  std::optional<KeptParts> parts = kept_parts(cache, base_key, properties);
  if (parts) {
    core::profile::record("storage::scan_edge_type_columns.kept_tables", 0);
  } else {
    std::vector<Version> none;
    std::vector<std::vector<core::PropertyValue>> no_values;
    VELKOR_ASSIGN_OR_RETURN(EdgeTypeColumns base, merge_and_read(snapshot, edge_type, direction, positions, properties,
                                                                 none, no_values, std::nullopt));
    parts = keep_parts(cache, base_key, std::move(base), properties);
  }
  VELKOR_TRY(check_read_deadline());
  EdgeColumnsBase base{parts->ends->keys, parts->ends->offsets, parts->ends->partners, {}};
  for (const auto& column : parts->columns) base.columns.push_back(&column->column);
  std::vector<MemoryEdgeVersion> memory;
  memory.reserve(versions.size());
  for (const Version& v : versions) memory.push_back(MemoryEdgeVersion{v.key, v.partner, v.lsn, v.row, v.live});
  EdgeTypeColumns out = fold_memory_edges(base, std::move(memory), memory_values, properties, direction);
  core::profile::record("storage::scan_edge_type_columns.folded", 0);
  keep_merge(cache, merge, out, properties);
  return out;
}

}  // namespace

StorageResult<EdgeTypeColumns> scan_edge_type_columns(const Snapshot& snapshot, std::string_view edge_type,
                                                      EdgeDirection direction,
                                                      std::span<const std::string> properties, bool ends,
                                                      bool share_ends) {
  core::profile::ProfileSpan span("scan_edge_type_columns");
  const std::span<const size_t> positions =
      manifest_sst_index_lookup(snapshot.sst_index(), edge_table_kind(direction), edge_type);
  // A merge (or one table's ends) kept for this commit answers instead,
  // before memory's versions are decoded.
  std::optional<std::string> merge;
  bool tables_alone = false;
  if (snapshot.adjacency_cache()) {
    if (positions.size() > 1 || mem_has_edge_type(snapshot.view().memtable.get(), edge_type)) {
      merge = kept_merge_key(snapshot, edge_type, direction, positions);
    } else if (ends && positions.size() == 1 && memory_view_name(snapshot)) {
      // One table's ends, nothing of the type in memory (nor staged): kept
      // under the tables' key, they outlive commits that leave the type be.
      merge = tables_merge_key(snapshot, edge_type, direction, positions);
      tables_alone = true;
    }
  }
  if (merge) {
    if (std::optional<EdgeTypeColumns> kept =
            from_kept_merge(*snapshot.adjacency_cache(), *merge, properties, ends, share_ends)) {
      core::profile::record("storage::scan_edge_type_columns.kept_merge", 0);
      kept->direction = direction;
      return std::move(*kept);
    }
  }
  std::vector<Version> versions;
  std::vector<std::vector<core::PropertyValue>> memory_values;
  VELKOR_TRY(gather_memory(snapshot, edge_type, direction, properties, versions, memory_values));
  if (tables_alone && !versions.empty()) merge.reset();
  if (!ends && versions.empty() && positions.size() == 1) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<EdgeTypeColumns> kept,
                            scan_from_kept_arrays(snapshot, edge_type, snapshot.ssts()[positions.front()], properties));
    if (!kept) {
      VELKOR_ASSIGN_OR_RETURN(kept, scan_streams_alone(snapshot, edge_type, snapshot.ssts()[positions.front()],
                                                       properties));
    }
    if (kept) {
      kept->direction = direction;
      return std::move(*kept);
    }
  }
  if (merge && !versions.empty() && !positions.empty() && fold_allowed() &&
      memory_is_newest(snapshot, positions, versions)) {
    return fold_over_tables(snapshot, edge_type, direction, positions, properties, versions, memory_values, *merge);
  }
  return merge_and_read(snapshot, edge_type, direction, positions, properties, versions, memory_values,
                        std::move(merge));
}

}  // namespace velkor::storage
