#include "storage/read/typed_scan_columns.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <functional>
#include <string_view>
#include <set>
#include <unordered_map>

#include <arrow/api.h>

#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/sst/scan_threads.h"
#include "storage/sst/typed_columns.h"
#include "storage/store/object_path.h"

namespace velkor::storage {
namespace {

// The code of each distinct 64-bit key, by open addressing: the numeric
// columns of a scan often hold a distinct value per row, where a node-based
// map spends most of the build allocating.
class WordCodes {
 public:
  // The code of `key`, or 0 when it has none yet; `slot` is where a new one goes.
  uint32_t find(uint64_t key, size_t& slot) const {
    if (codes_.empty()) return 0;
    slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
    while (codes_[slot] != 0) {
      if (keys_[slot] == key) return codes_[slot];
      slot = (slot + 1) & (codes_.size() - 1);
    }
    return 0;
  }
  // Room for `keys` keys without growing again.
  void reserve(size_t keys) {
    if (codes_.size() < keys * 2) grow(keys * 2);
  }
  // Gives `key` (found absent at `slot`) its code.
  void insert(uint64_t key, size_t slot, uint32_t code) {
    if (codes_.empty() || (size_ + 1) * 2 > codes_.size()) {
      grow();
      (void)find(key, slot);
    }
    keys_[slot] = key;
    codes_[slot] = code;
    ++size_;
  }

 private:
  void grow(size_t at_least = 0) {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint32_t> codes = std::move(codes_);
    const size_t capacity = std::max(codes.empty() ? size_t{1024} : codes.size() * 2, std::bit_ceil(at_least));
    keys_.assign(capacity, 0);
    codes_.assign(capacity, 0);
    shift_ = 64 - std::countr_zero(capacity);
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == 0) continue;
      size_t slot = 0;
      (void)find(keys[i], slot);
      keys_[slot] = keys[i];
      codes_[slot] = codes[i];
    }
  }
  std::vector<uint64_t> keys_;
  std::vector<uint32_t> codes_;  // 0: an empty slot
  int shift_ = 64;
  size_t size_ = 0;
};

// The code of each distinct text, by open addressing on its hash: a text
// column of distinct values (names, keys) otherwise spends its build
// allocating the nodes of a node-based map. The texts stay where the
// column holds them.
class TextCodes {
 public:
  // The code of `text` (hashed to `hash`), or 0 when it has none yet;
  // `slot` is where a new one goes.
  uint32_t find(std::string_view text, uint64_t hash, size_t& slot) const {
    if (codes_.empty()) return 0;
    slot = static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift_);
    while (codes_[slot] != 0) {
      if (hashes_[slot] == hash && texts_[codes_[slot]] == text) return codes_[slot];
      slot = (slot + 1) & (codes_.size() - 1);
    }
    return 0;
  }
  // Room for `keys` texts without growing again.
  void reserve(size_t keys) {
    if (codes_.size() < keys * 2) grow(keys * 2);
  }
  // Gives `text` (found absent at `slot`) the next code, which is returned.
  uint32_t insert(std::string_view text, uint64_t hash, size_t slot) {
    if (texts_.empty()) texts_.emplace_back();  // code 0: no value
    if (codes_.empty() || (texts_.size() + 1) * 2 > codes_.size()) {
      grow();
      (void)find(text, hash, slot);
    }
    const auto code = static_cast<uint32_t>(texts_.size());
    texts_.push_back(text);
    hashes_[slot] = hash;
    codes_[slot] = code;
    return code;
  }

 private:
  void grow(size_t at_least = 0) {
    std::vector<uint64_t> hashes = std::move(hashes_);
    std::vector<uint32_t> codes = std::move(codes_);
    const size_t capacity = std::max(codes.empty() ? size_t{1024} : codes.size() * 2, std::bit_ceil(at_least));
    hashes_.assign(capacity, 0);
    codes_.assign(capacity, 0);
    shift_ = 64 - std::countr_zero(capacity);
    for (size_t i = 0; i < codes.size(); ++i) {
      if (codes[i] == 0) continue;
      size_t slot = static_cast<size_t>((hashes[i] * 0x9E3779B97F4A7C15ULL) >> shift_);
      while (codes_[slot] != 0) slot = (slot + 1) & (codes_.size() - 1);
      hashes_[slot] = hashes[i];
      codes_[slot] = codes[i];
    }
  }
  std::vector<std::string_view> texts_;  // by code
  std::vector<uint64_t> hashes_;
  std::vector<uint32_t> codes_;  // 0: an empty slot
  int shift_ = 64;
};

// Numbers a column's distinct values from 1 as the rows first meet them,
// as the overflow decoding numbers them: equal values (bit-equal for
// floats, so -0.0 and 0.0 stay apart) share a code. The values are made
// once their number is known, so a column of distinct values is not
// moved about as it grows.
template <class ArrayType, class Key, class KeyOf, class ValueOf>
void number_rows(const arrow::ChunkedArray& chunks, NodeTableColumn& column, KeyOf key_of, ValueOf value_of) {
  column.codes.resize(static_cast<size_t>(chunks.length()));
  WordCodes words;                          // Key uint64_t
  TextCodes texts;                          // Key std::string_view
  std::unordered_map<Key, uint32_t> codes;  // any other Key
  std::vector<std::pair<uint32_t, uint32_t>> first;  // per code from 1: its first (chunk, index)
  first.emplace_back(0, 0);
  auto code_of = [&](const Key& key, uint32_t chunk, uint32_t index) -> uint32_t {
    const uint32_t next = static_cast<uint32_t>(first.size());
    if constexpr (std::is_same_v<Key, uint64_t>) {
      size_t slot = 0;
      if (const uint32_t code = words.find(key, slot)) return code;
      words.insert(key, slot, next);
    } else if constexpr (std::is_same_v<Key, std::string_view>) {
      const uint64_t hash = std::hash<std::string_view>()(key);
      size_t slot = 0;
      if (const uint32_t code = texts.find(key, hash, slot)) return code;
      (void)texts.insert(key, hash, slot);
    } else {
      auto [it, inserted] = codes.try_emplace(key, next);
      if (!inserted) return it->second;
    }
    first.emplace_back(chunk, index);
    return next;
  };
  // A column whose first rows are nearly all distinct is most likely
  // distinct throughout (a key, a score): its table is sized for every row
  // once, rather than grown and rehashed a dozen times.
  constexpr size_t kSample = 4096;
  auto size_for_all_rows = [&] {
    if (first.size() * 4 < kSample * 3) return;
    if constexpr (std::is_same_v<Key, uint64_t>) words.reserve(column.codes.size());
    if constexpr (std::is_same_v<Key, std::string_view>) texts.reserve(column.codes.size());
  };
  size_t row = 0;
  for (int c = 0; c < chunks.num_chunks(); ++c) {
    const auto& array = static_cast<const ArrayType&>(*chunks.chunk(c));
    const bool nulls = array.null_count() != 0;
    for (int64_t i = 0; i < array.length(); ++i, ++row) {
      if (row == kSample) size_for_all_rows();
      column.codes[row] = nulls && array.IsNull(i)
                              ? 0
                              : code_of(key_of(array, i), static_cast<uint32_t>(c), static_cast<uint32_t>(i));
    }
  }
  column.values.reserve(first.size() - 1);
  for (size_t code = 1; code < first.size(); ++code) {
    const auto& array = static_cast<const ArrayType&>(*chunks.chunk(static_cast<int>(first[code].first)));
    column.values.emplace_back(value_of(array, static_cast<int64_t>(first[code].second)));
  }
  column.counts.assign(first.size(), 0);
  for (const uint32_t code : column.codes) ++column.counts[code];
}

NodeTableColumn column_of(const arrow::ChunkedArray& chunks) {
  NodeTableColumn column;
  switch (chunks.type()->id()) {
    case arrow::Type::INT64:
      number_rows<arrow::Int64Array, uint64_t>(
          chunks, column, [](const arrow::Int64Array& a, int64_t i) { return static_cast<uint64_t>(a.Value(i)); },
          [](const arrow::Int64Array& a, int64_t i) { return a.Value(i); });
      break;
    case arrow::Type::DOUBLE:
      number_rows<arrow::DoubleArray, uint64_t>(
          chunks, column,
          [](const arrow::DoubleArray& a, int64_t i) {
            const double v = a.Value(i);
            uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            return bits;
          },
          [](const arrow::DoubleArray& a, int64_t i) { return a.Value(i); });
      break;
    case arrow::Type::BOOL:
      number_rows<arrow::BooleanArray, uint64_t>(
          chunks, column, [](const arrow::BooleanArray& a, int64_t i) { return static_cast<uint64_t>(a.Value(i)); },
          [](const arrow::BooleanArray& a, int64_t i) { return a.Value(i); });
      break;
    default:  // STRING, as read_typed_columns checked
      number_rows<arrow::StringArray, std::string_view>(
          chunks, column, [](const arrow::StringArray& a, int64_t i) { return a.GetView(i); },
          [](const arrow::StringArray& a, int64_t i) { return std::string(a.GetView(i)); });
      break;
  }
  return column;
}

// A column of `rows` rows, none holding a value.
NodeTableColumn empty_column(size_t rows) {
  NodeTableColumn column;
  column.codes.resize(rows);
  std::fill(column.codes.begin(), column.codes.end(), 0u);
  column.counts.assign(1, rows);
  return column;
}

// The side-car's object path for a table's relative path, none for a name
// that is not a node table's.
std::optional<std::string> sidecar_relative_path(std::string_view table_path) {
  const size_t slash = table_path.rfind('/');
  const std::string_view directory = slash == std::string_view::npos ? "" : table_path.substr(0, slash + 1);
  std::optional<std::string> name = typed_columns_file_name(table_path.substr(directory.size()));
  if (!name) return std::nullopt;
  return std::string(directory) + *name;
}

}  // namespace

namespace {

// The side-car's column of `name`, read as typed_scan_columns reads it:
// none when the side-car gives no answer, an absent column when no row
// holds the name.
struct SidecarColumn {
  bool answered = false;
  int64_t rows = 0;
  std::shared_ptr<arrow::ChunkedArray> column;  // null: no row holds it
};

SidecarColumn sidecar_column(const Snapshot& snapshot, const SstDescriptor& table, const std::string& name) {
  SidecarColumn out;
  std::optional<std::string> relative = sidecar_relative_path(table.path);
  if (!relative) return out;
  auto path = snapshot.sst_object_path(*relative);
  if (!path.ok()) return out;
  auto parsed = ObjectPath::parse(*path);
  if (!parsed.ok()) return out;
  auto fetched = snapshot.view().ns.store->get(*parsed);
  if (!fetched.ok()) return out;
  std::optional<TypedColumns> typed = read_typed_columns(fetched->bytes, {name});
  if (!typed || static_cast<uint64_t>(typed->rows) != table.row_count || typed->untyped.contains(name)) return out;
  out.answered = true;
  out.rows = typed->rows;
  if (auto found = typed->columns.find(name); found != typed->columns.end()) out.column = found->second;
  return out;
}

template <class ArrayType>
void fill_words(const arrow::ChunkedArray& chunks, TypedScanArray& out) {
  size_t row = 0;
  for (int c = 0; c < chunks.num_chunks(); ++c) {
    const auto& array = static_cast<const ArrayType&>(*chunks.chunk(c));
    const auto* raw = array.raw_values();
    const bool nulls = array.null_count() != 0;
    for (int64_t i = 0; i < array.length(); ++i, ++row) {
      const bool held = !nulls || array.IsValid(i);
      out.present[row] = held ? 1 : 0;
      out.words[row] = held ? std::bit_cast<uint64_t>(raw[i]) : 0;
    }
  }
}

uint64_t array_weight(const TypedScanArray& array) {
  return sizeof(TypedScanArray) + array.words.capacity() * sizeof(uint64_t) + array.present.capacity();
}

}  // namespace

std::shared_ptr<const TypedScanArray> typed_scan_array(const Snapshot& snapshot, const SstDescriptor& table,
                                                       const std::string& name) {
  SstCache* cache = snapshot.sst_cache().get();
  auto path = snapshot.sst_object_path(table.path);
  if (!path.ok()) return nullptr;
  // '\n' cannot start a property name's part of the coded columns' keys.
  const std::string key = *path + "#\n" + name;
  if (cache != nullptr) {
    if (auto held = cache->node_scans().arrays().get(key)) return held;
  }
  SidecarColumn read = sidecar_column(snapshot, table, name);
  if (!read.answered) return nullptr;
  auto array = std::make_shared<TypedScanArray>();
  const auto rows = static_cast<size_t>(read.rows);
  if (!read.column) {
    array->words.assign(rows, 0);
    array->present.assign(rows, 0);
  } else {
    const arrow::Type::type type = read.column->type()->id();
    if (type != arrow::Type::INT64 && type != arrow::Type::DOUBLE) return nullptr;
    if (static_cast<size_t>(read.column->length()) != rows) return nullptr;
    array->floats = type == arrow::Type::DOUBLE;
    array->words.resize(rows);
    array->present.resize(rows);
    if (array->floats) fill_words<arrow::DoubleArray>(*read.column, *array);
    else fill_words<arrow::Int64Array>(*read.column, *array);
  }
  if (cache != nullptr) {
    const uint64_t weight = array_weight(*array);
    DecodedCache<TypedScanArray>& arrays = cache->node_scans_for_insert().arrays();
    if (arrays.fits(key.size() + weight)) arrays.insert(key, array, weight);
  }
  return array;
}

std::vector<std::shared_ptr<const NodeTableColumn>> typed_scan_columns(const Snapshot& snapshot,
                                                                       const SstDescriptor& table,
                                                                       std::span<const std::string> names) {
  std::vector<std::shared_ptr<const NodeTableColumn>> out(names.size());
  if (names.empty()) return out;
  std::optional<std::string> relative = sidecar_relative_path(table.path);
  if (!relative) return out;
  auto path = snapshot.sst_object_path(*relative);
  if (!path.ok()) return out;
  auto parsed = ObjectPath::parse(*path);
  if (!parsed.ok()) return out;
  auto fetched = snapshot.view().ns.store->get(*parsed);
  if (!fetched.ok()) return out;  // missing (a table written before side-cars) or unreachable
  const std::set<std::string> asked(names.begin(), names.end());
  std::optional<TypedColumns> typed = read_typed_columns(fetched->bytes, asked);
  if (!typed || static_cast<uint64_t>(typed->rows) != table.row_count) return out;
  std::vector<std::pair<size_t, const arrow::ChunkedArray*>> to_build;  // (name, its column)
  for (size_t p = 0; p < names.size(); ++p) {
    if (typed->untyped.contains(names[p])) continue;
    auto found = typed->columns.find(names[p]);
    if (found == typed->columns.end()) {
      out[p] = std::make_shared<const NodeTableColumn>(empty_column(static_cast<size_t>(typed->rows)));
    } else if (found->second) {
      to_build.emplace_back(p, found->second.get());
    }
  }
  // One column per thread: a column of distinct values is most of a cold scan.
  const std::shared_ptr<SstCache>& cache = snapshot.sst_cache();
  run_scan_tasks(
      to_build.size(), [] { return 0; },
      [&](int, size_t task) {
        out[to_build[task].first] = std::make_shared<const NodeTableColumn>(column_of(*to_build[task].second));
      },
      cache ? &cache->node_scans().threads() : nullptr);
  return out;
}

// --- Reads of a few rows, for expansions and filtered scans -------------

std::shared_ptr<const TypedScanArray> cached_typed_scan_array(const Snapshot& snapshot, const SstDescriptor& table,
                                                              const std::string& name) {
  SstCache* cache = snapshot.sst_cache().get();
  if (cache == nullptr) return nullptr;
  auto path = snapshot.sst_object_path(table.path);
  if (!path.ok()) return nullptr;
  return cache->node_scans().arrays().get(*path + "#\n" + name);
}

struct TypedColumnMemo::Entry {
  SidecarColumn read;
};
TypedColumnMemo::TypedColumnMemo() = default;
TypedColumnMemo::~TypedColumnMemo() = default;

TypedValuesAt typed_values_at(const Snapshot& snapshot, const SstDescriptor& table, std::span<const std::string> names,
                              std::span<const uint32_t> rows, TypedColumnMemo* memo) {
  TypedValuesAt out(names.size());
  for (size_t p = 0; p < names.size(); ++p) {
    // One column read as the scans read it (a name rather than the side-car
    // whole), or as an earlier call with the memo read it.
    std::shared_ptr<const TypedColumnMemo::Entry> entry;
    const std::string key = table.path + '\n' + names[p];
    if (memo != nullptr) {
      if (auto it = memo->entries.find(key); it != memo->entries.end()) entry = it->second;
    }
    if (!entry) {
      entry = std::make_shared<const TypedColumnMemo::Entry>(TypedColumnMemo::Entry{sidecar_column(snapshot, table, names[p])});
      if (memo != nullptr) memo->entries.emplace(key, entry);
    }
    const SidecarColumn& read = entry->read;
    if (!read.answered) continue;
    bool inside = true;
    for (const uint32_t row : rows) inside = inside && static_cast<int64_t>(row) < read.rows;
    if (!inside) continue;
    std::vector<std::optional<core::PropertyValue>>& values = out[p].emplace(rows.size());
    if (!read.column) continue;  // no row holds it
    const arrow::ChunkedArray& chunks = *read.column;
    if (chunks.length() != read.rows) {
      out[p].reset();
      continue;
    }
    // Chunk starts, to find a row's chunk by a search.
    std::vector<int64_t> starts;
    int64_t start = 0;
    for (int c = 0; c < chunks.num_chunks(); ++c) {
      starts.push_back(start);
      start += chunks.chunk(c)->length();
    }
    const arrow::Type::type type = chunks.type()->id();
    for (size_t k = 0; k < rows.size(); ++k) {
      const auto row = static_cast<int64_t>(rows[k]);
      const size_t c = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), row) - starts.begin()) - 1;
      const arrow::Array& array = *chunks.chunk(static_cast<int>(c));
      const int64_t i = row - starts[c];
      if (array.IsNull(i)) continue;
      switch (type) {
        case arrow::Type::INT64: values[k].emplace(static_cast<const arrow::Int64Array&>(array).Value(i)); break;
        case arrow::Type::DOUBLE: values[k].emplace(static_cast<const arrow::DoubleArray&>(array).Value(i)); break;
        case arrow::Type::BOOL: values[k].emplace(static_cast<const arrow::BooleanArray&>(array).Value(i)); break;
        default:  // STRING, as read_typed_columns checked
          values[k].emplace(std::string(static_cast<const arrow::StringArray&>(array).GetView(i)));
          break;
      }
    }
  }
  return out;
}

}  // namespace velkor::storage
