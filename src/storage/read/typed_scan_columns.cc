#include "storage/read/typed_scan_columns.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <type_traits>
#include <functional>
#include <string_view>
#include <map>
#include <set>
#include <unordered_map>

#include <arrow/api.h>

#include "storage/read/snapshot.h"
#include "storage/read/spread_reads.h"
#include "storage/read/sst_cache.h"
#include "storage/sst/scan_threads.h"
#include "storage/sst/typed_columns.h"
#include "core/profile.h"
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

// A coded column's codes taken as they are: the side-car numbers its
// values as the rows first hold them, as number_rows does.
template <class ArrayType, class ValueOf>
NodeTableColumn coded_column_of(const TypedColumnValues& read, ValueOf value_of) {
  NodeTableColumn column;
  const auto& dictionary = static_cast<const ArrayType&>(*read.values->chunk(0));
  column.values.reserve(static_cast<size_t>(dictionary.length()));
  for (int64_t i = 0; i < dictionary.length(); ++i) column.values.emplace_back(value_of(dictionary, i));
  if (read.codes.empty() && read.counts.size() == column.values.size() + 1) {
    column.counts = read.counts;
    column.counts_only = true;
    return column;
  }
  column.codes.resize(read.codes.size());
  std::copy(read.codes.begin(), read.codes.end(), column.codes.begin());
  column.counts.assign(column.values.size() + 1, 0);
  for (const uint32_t code : read.codes) ++column.counts[code];
  return column;
}

NodeTableColumn column_of(const TypedColumnValues& read) {
  if (!read.coded) return column_of(*read.values);
  switch (read.values->type()->id()) {
    case arrow::Type::INT64:
      return coded_column_of<arrow::Int64Array>(read, [](const arrow::Int64Array& a, int64_t i) { return a.Value(i); });
    case arrow::Type::DOUBLE:
      return coded_column_of<arrow::DoubleArray>(read, [](const arrow::DoubleArray& a, int64_t i) { return a.Value(i); });
    default:  // STRING: booleans are never coded
      return coded_column_of<arrow::StringArray>(
          read, [](const arrow::StringArray& a, int64_t i) { return std::string(a.GetView(i)); });
  }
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

// A side-car opened for reading: its checked directory (the chunked
// layout), or its whole checked columns (the former layout, read whole).
struct Sidecar {
  std::string path;  // object path text
  ObjectPath object;
  std::shared_ptr<const TypedColumnsDirectory> directory;
  SharedBytes former;  // the former layout's whole bytes
};

// What the byte cache keeps of a side-car's tail: the object's size (u64
// LE) then the directory and trailer bytes; one byte for the former
// layout; nothing for a side-car that is missing or unusable.
constexpr std::string_view kFormerLayoutMark = "1";

SharedBytes remembered_tail(uint64_t object_size, std::string_view directory_bytes) {
  std::string kept;
  for (int i = 0; i < 8; ++i) kept.push_back(static_cast<char>((object_size >> (8 * i)) & 0xff));
  kept.append(directory_bytes);
  return make_shared_bytes(std::move(kept));
}

// The side-car of `table`; none when it gives no answer (missing, damaged,
// the store failing, or not matching the table's row count).
std::optional<Sidecar> open_sidecar(const Snapshot& snapshot, const SstDescriptor& table) {
  std::optional<std::string> relative = sidecar_relative_path(table.path);
  if (!relative) return std::nullopt;
  auto path = snapshot.sst_object_path(*relative);
  if (!path.ok()) return std::nullopt;
  auto parsed = ObjectPath::parse(*path);
  if (!parsed.ok()) return std::nullopt;
  Sidecar out{*path, *parsed, nullptr, nullptr};
  SstCache* cache = snapshot.sst_cache().get();
  if (cache != nullptr) {
    if (auto parsed_before = cache->typed_directory_memo.get(out.path)) {
      if (static_cast<uint64_t>(parsed_before->rows) != table.row_count) return std::nullopt;
      out.directory = std::move(parsed_before);
      return out;
    }
  }
  const std::string key = out.path + "#typedcols-dir";
  SharedBytes kept = cache != nullptr ? cache->lookup_piece(key) : nullptr;
  if (!kept) {
    core::profile::ProfileSpan span("typed_columns.directory");
    ObjectStore& store = *snapshot.view().ns.store;
    GetOptions options;
    options.range = GetRange::last(kTypedColumnsTailRead);
    auto tail = store.get(out.object, options);
    if (!tail.ok()) {
      // Missing: a table written before side-cars, or one whose flush
      // wrote none. Remembered, so that later scans ask no more.
      if (tail.error().is_not_found() && cache != nullptr) cache->insert_piece(key, make_shared_bytes(""));
      return std::nullopt;
    }
    const uint64_t size = tail->meta.size;
    // The tail must end where the object does.
    auto ends_object = [&] { return tail->range_start + tail->bytes.size() == size; };
    TypedColumnsTail read;
    if (ends_object()) read = read_typed_columns_tail(tail->bytes, size);
    if (read.kind == TypedColumnsTail::Kind::kNeedMore) {
      options.range = GetRange::last(read.need);
      tail = store.get(out.object, options);
      if (!tail.ok()) return std::nullopt;
      read = ends_object() && tail->meta.size == size ? read_typed_columns_tail(tail->bytes, size) : TypedColumnsTail{};
    }
    switch (read.kind) {
      case TypedColumnsTail::Kind::kDirectory: kept = remembered_tail(size, read.directory_bytes); break;
      case TypedColumnsTail::Kind::kFormerLayout: kept = make_shared_bytes(std::string(kFormerLayoutMark)); break;
      default: kept = make_shared_bytes(""); break;
    }
    if (cache != nullptr) cache->insert_piece(key, kept);
  }
  if (kept->empty()) return std::nullopt;
  if (*kept == kFormerLayoutMark) {
    // Read whole and checked whole, as it was written.
    const std::string whole_key = out.path;
    out.former = cache != nullptr ? cache->lookup_piece(whole_key) : nullptr;
    if (!out.former) {
      auto fetched = snapshot.view().ns.store->get(out.object);
      if (!fetched.ok()) return std::nullopt;
      out.former = make_shared_bytes(std::move(fetched->bytes));
      if (cache != nullptr) cache->insert_piece(whole_key, out.former);
    }
    return out;
  }
  uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<uint64_t>(static_cast<uint8_t>((*kept)[i])) << (8 * i);
  TypedColumnsTail read = read_typed_columns_tail(std::string_view(*kept).substr(8), size);
  if (read.kind != TypedColumnsTail::Kind::kDirectory || static_cast<uint64_t>(read.directory->rows) != table.row_count) {
    return std::nullopt;
  }
  out.directory = std::move(read.directory);
  if (cache != nullptr) cache->typed_directory_memo.insert(out.path, out.directory);
  return out;
}

// The chunked layout's column bytes of `name` by one ranged read through
// the byte cache (`fresh`: fetched now, to be kept once they check); null
// when the store fails (the table's own read then answers).
std::string column_key(const Sidecar& sidecar, const std::string& name) {
  // '\n' cannot start a property name's part of the key.
  return sidecar.path + "#typedcol\n" + name;
}

SharedBytes column_bytes(const Snapshot& snapshot, const Sidecar& sidecar, const std::string& name,
                         const TypedColumnEntry& entry, bool& fresh) {
  SstCache* cache = snapshot.sst_cache().get();
  SharedBytes bytes = cache != nullptr ? cache->lookup_piece(column_key(sidecar, name)) : nullptr;
  fresh = bytes == nullptr;
  if (!fresh) return bytes;
  core::profile::ProfileSpan span("typed_columns.column");
  auto fetched = snapshot.view().ns.store->get_range(sidecar.object, entry.offset, entry.offset + entry.length);
  if (!fetched.ok() || fetched->size() != entry.length) return nullptr;
  return make_shared_bytes(std::move(fetched).value());
}

void keep_column_bytes(const Snapshot& snapshot, const Sidecar& sidecar, const std::string& name, SharedBytes bytes) {
  if (SstCache* cache = snapshot.sst_cache().get()) cache->insert_piece(column_key(sidecar, name), std::move(bytes));
}

// The column `entry`, checked chunk by chunk; none when it is damaged or
// the store fails.
std::optional<TypedColumnValues> fetch_column(const Snapshot& snapshot, const Sidecar& sidecar,
                                              const std::string& name, const TypedColumnEntry& entry,
                                              bool counts_only) {
  bool fresh = false;
  SharedBytes bytes = column_bytes(snapshot, sidecar, name, entry, fresh);
  if (!bytes) return std::nullopt;
  std::optional<TypedColumnValues> column = read_typed_column(entry, *bytes, sidecar.directory->rows, counts_only);
  if (column && fresh) keep_column_bytes(snapshot, sidecar, name, std::move(bytes));
  return column;
}

// What the side-car says of one name.
struct SidecarColumn {
  bool answered = false;
  int64_t rows = 0;
  std::optional<TypedColumnValues> column;  // none: no row holds it
};

// The columns of `names` read from `sidecar`, in parallel (one task per
// column) on the scan threads where there are several.
std::vector<SidecarColumn> sidecar_columns(const Snapshot& snapshot, const Sidecar& sidecar,
                                           std::span<const std::string> names, bool counts_only = false) {
  std::vector<SidecarColumn> out(names.size());
  if (sidecar.former) {
    const std::set<std::string> asked(names.begin(), names.end());
    std::optional<TypedColumns> typed = read_typed_columns(*sidecar.former, asked);
    if (!typed) return out;
    for (size_t i = 0; i < names.size(); ++i) {
      if (typed->untyped.contains(names[i])) continue;
      out[i].answered = true;
      out[i].rows = typed->rows;
      if (auto found = typed->columns.find(names[i]); found != typed->columns.end()) {
        out[i].column = TypedColumnValues{found->second, false, {}};
      }
    }
    return out;
  }
  const TypedColumnsDirectory& directory = *sidecar.directory;
  std::vector<std::pair<size_t, const TypedColumnEntry*>> to_fetch;
  for (size_t i = 0; i < names.size(); ++i) {
    if (directory.untyped.contains(names[i])) continue;
    out[i].rows = directory.rows;
    auto found = directory.columns.find(names[i]);
    if (found == directory.columns.end()) {
      out[i].answered = true;
    } else {
      to_fetch.emplace_back(i, &found->second);
    }
  }
  auto fetch = [&](size_t task) {
    const auto [i, entry] = to_fetch[task];
    out[i].column = fetch_column(snapshot, sidecar, names[i], *entry, counts_only);
    out[i].answered = out[i].column.has_value();
  };
  const std::shared_ptr<SstCache>& cache = snapshot.sst_cache();
  if (to_fetch.size() == 1) {
    fetch(0);
  } else {
    run_scan_tasks(
        to_fetch.size(), [] { return 0; }, [&](int, size_t task) { fetch(task); },
        cache ? &cache->node_scans().threads() : nullptr);
  }
  return out;
}

template <class ArrayType>
void fill_words(const TypedColumnValues& read, TypedScanArray& out) {
  const arrow::ChunkedArray& chunks = *read.values;
  if (read.coded) {
    const auto& dictionary = static_cast<const ArrayType&>(*chunks.chunk(0));
    const auto* raw = dictionary.raw_values();
    for (size_t row = 0; row < read.codes.size(); ++row) {
      const uint32_t code = read.codes[row];
      out.present[row] = code != 0 ? 1 : 0;
      out.words[row] = code != 0 ? std::bit_cast<uint64_t>(raw[code - 1]) : 0;
    }
    return;
  }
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
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  if (!sidecar) return nullptr;
  auto keep = [&](std::shared_ptr<TypedScanArray> array) {
    if (cache != nullptr) {
      const uint64_t weight = array_weight(*array);
      DecodedCache<TypedScanArray>& arrays = cache->node_scans_for_insert().arrays();
      if (arrays.fits(key.size() + weight)) arrays.insert(key, array, weight);
    }
    return array;
  };
  if (sidecar->directory) {
    // The chunked layout: words straight from the checked chunks.
    const TypedColumnsDirectory& directory = *sidecar->directory;
    if (directory.untyped.contains(name)) return nullptr;
    auto array = std::make_shared<TypedScanArray>();
    const auto rows = static_cast<size_t>(directory.rows);
    auto found = directory.columns.find(name);
    if (found == directory.columns.end()) {
      array->words.assign(rows, 0);
      array->present.assign(rows, 0);
      return keep(std::move(array));
    }
    const TypedColumnEntry& entry = found->second;
    if (entry.kind != core::PropertyValue::Kind::kI64 && entry.kind != core::PropertyValue::Kind::kF64) return nullptr;
    bool fresh = false;
    SharedBytes bytes = column_bytes(snapshot, *sidecar, name, entry, fresh);
    if (!bytes) return nullptr;
    array->floats = entry.kind == core::PropertyValue::Kind::kF64;
    array->words.resize(rows);
    array->present.resize(rows);
    if (!read_typed_words(entry, *bytes, directory.rows, array->words.data(), array->present.data())) return nullptr;
    if (fresh) keep_column_bytes(snapshot, *sidecar, name, std::move(bytes));
    return keep(std::move(array));
  }
  SidecarColumn read = std::move(sidecar_columns(snapshot, *sidecar, std::span(&name, 1))[0]);
  if (!read.answered) return nullptr;
  auto array = std::make_shared<TypedScanArray>();
  const auto rows = static_cast<size_t>(read.rows);
  if (!read.column) {
    array->words.assign(rows, 0);
    array->present.assign(rows, 0);
  } else {
    const arrow::Type::type type = read.column->values->type()->id();
    if (type != arrow::Type::INT64 && type != arrow::Type::DOUBLE) return nullptr;
    const size_t length = read.column->coded ? read.column->codes.size() : static_cast<size_t>(read.column->values->length());
    if (length != rows) return nullptr;
    array->floats = type == arrow::Type::DOUBLE;
    array->words.resize(rows);
    array->present.resize(rows);
    if (array->floats) fill_words<arrow::DoubleArray>(*read.column, *array);
    else fill_words<arrow::Int64Array>(*read.column, *array);
  }
  return keep(std::move(array));
}

std::vector<std::shared_ptr<const NodeTableColumn>> typed_scan_columns(const Snapshot& snapshot,
                                                                       const SstDescriptor& table,
                                                                       std::span<const std::string> names,
                                                                       bool counts_only) {
  std::vector<std::shared_ptr<const NodeTableColumn>> out(names.size());
  if (names.empty()) return out;
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  if (!sidecar) return out;
  std::vector<SidecarColumn> read = sidecar_columns(snapshot, *sidecar, names, counts_only);
  std::vector<size_t> to_build;
  for (size_t p = 0; p < names.size(); ++p) {
    if (!read[p].answered) continue;
    if (!read[p].column) {
      out[p] = std::make_shared<const NodeTableColumn>(empty_column(static_cast<size_t>(read[p].rows)));
    } else {
      to_build.push_back(p);
    }
  }
  // One column per thread: a column of distinct values is most of a cold scan.
  const std::shared_ptr<SstCache>& cache = snapshot.sst_cache();
  run_scan_tasks(
      to_build.size(), [] { return 0; },
      [&](int, size_t task) {
        out[to_build[task]] = std::make_shared<const NodeTableColumn>(column_of(*read[to_build[task]].column));
      },
      cache ? &cache->node_scans().threads() : nullptr);
  return out;
}

std::optional<TypedTableColumns> typed_table_columns(const Snapshot& snapshot, const SstDescriptor& table) {
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  if (!sidecar || !sidecar->directory) return std::nullopt;
  const TypedColumnsDirectory& directory = *sidecar->directory;
  TypedTableColumns out;
  out.rows = directory.rows;
  out.untyped = directory.untyped;
  for (const auto& entry : directory.columns) out.names.push_back(entry.first);
  out.columns.resize(out.names.size());
  out.bytes.resize(out.names.size());
  std::atomic<bool> failed{false};
  const std::shared_ptr<SstCache>& cache = snapshot.sst_cache();
  run_scan_tasks(
      out.names.size(), [] { return 0; },
      [&](int, size_t c) {
        const TypedColumnEntry& entry = directory.columns.at(out.names[c]);
        bool fresh = false;
        SharedBytes bytes = column_bytes(snapshot, *sidecar, out.names[c], entry, fresh);
        std::optional<TypedColumnValues> read =
            bytes ? read_typed_column(entry, *bytes, directory.rows, false, bytes) : std::nullopt;
        if (!read) {
          failed = true;
          return;
        }
        if (fresh) keep_column_bytes(snapshot, *sidecar, out.names[c], bytes);
        out.columns[c] = std::move(*read);
        out.bytes[c] = std::move(bytes);
      },
      cache ? &cache->node_scans().threads() : nullptr);
  if (failed.load()) return std::nullopt;
  return out;
}

bool typed_columns_list_every_name(const Snapshot& snapshot, const SstDescriptor& table) {
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  return sidecar && sidecar->directory && sidecar->directory->untyped_lists_nulls;
}

namespace {

// Whether the 16-byte ids of `bytes` are strictly ascending (as memcmp
// orders them).
bool ids_ascending(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  auto half = [](const uint8_t* at) {
    uint64_t v;
    std::memcpy(&v, at, 8);
    return __builtin_bswap64(v);
  };
  for (size_t at = 16; at + 16 <= bytes.size(); at += 16) {
    const uint64_t high = half(p + at), before = half(p + at - 16);
    if (high < before || (high == before && half(p + at + 8) <= half(p + at - 8))) return false;
  }
  return true;
}

}  // namespace

std::optional<SharedBytes> typed_table_ids(const Snapshot& snapshot, const SstDescriptor& table) {
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  if (!sidecar || !sidecar->directory || sidecar->directory->id_chunks.empty()) return std::nullopt;
  const TypedColumnsDirectory& directory = *sidecar->directory;
  if (directory.ids_length != static_cast<uint64_t>(directory.rows) * 16) return std::nullopt;
  SstCache* cache = snapshot.sst_cache().get();
  const std::string key = sidecar->path + "#typedids";
  if (cache != nullptr) {
    if (SharedBytes hit = cache->lookup_piece(key)) return hit;
  }
  core::profile::ProfileSpan span("typed_columns.all_ids");
  auto fetched = snapshot.view().ns.store->get_range(sidecar->object, directory.ids_offset,
                                                     directory.ids_offset + directory.ids_length);
  if (!fetched.ok() || fetched->size() != directory.ids_length) return std::nullopt;
  // Each chunk where its rows' ids lie in table order, checked in place,
  // a few at once, and the ids strictly ascending (a node table's rows are)
  // from the last of the chunk before on.
  const std::string_view ids = *fetched;
  const std::vector<TypedColumnChunk>& chunks = directory.id_chunks;
  std::vector<uint64_t> starts(chunks.size() + 1, 0);
  for (size_t k = 0; k < chunks.size(); ++k) starts[k + 1] = starts[k] + uint64_t{chunks[k].rows} * 16;
  if (starts.back() != ids.size()) return std::nullopt;
  std::atomic<bool> intact{true};
  run_scan_tasks(
      chunks.size(), [] { return 0; },
      [&](int, size_t k) {
        const TypedColumnChunk& chunk = chunks[k];
        const std::string_view piece = ids.substr(starts[k], chunk.bytes);
        if (chunk.offset != starts[k] || !typed_id_chunk_valid(chunk, piece) ||
            !ids_ascending(ids.substr(k == 0 ? 0 : starts[k] - 16, piece.size() + (k == 0 ? 0 : 16)))) {
          intact.store(false, std::memory_order_relaxed);
        }
      },
      cache != nullptr ? &cache->node_scans().threads() : nullptr);
  if (!intact.load()) return std::nullopt;
  SharedBytes out = make_shared_bytes(std::move(fetched).value());
  if (cache != nullptr) cache->insert_piece(key, out);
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
  bool answered = false;
  int64_t rows = 0;
  std::optional<TypedColumnValues> column;  // none: no row holds it
};
TypedColumnMemo::TypedColumnMemo() = default;
TypedColumnMemo::~TypedColumnMemo() = default;
bool TypedColumnMemo::holds(const SstDescriptor& table, const std::string& name) const {
  return entries.contains(table.path + '\n' + name);
}

TypedValuesAt typed_values_at(const Snapshot& snapshot, const SstDescriptor& table, std::span<const std::string> names,
                              std::span<const uint32_t> rows, TypedColumnMemo* memo) {
  TypedValuesAt out(names.size());
  std::optional<std::optional<Sidecar>> sidecar;  // opened for the first name the memo lacks
  for (size_t p = 0; p < names.size(); ++p) {
    // One column read as the scans read it, or as an earlier call with the
    // memo read it.
    std::shared_ptr<const TypedColumnMemo::Entry> entry;
    const std::string key = table.path + '\n' + names[p];  // as TypedColumnMemo::holds
    if (memo != nullptr) {
      if (auto it = memo->entries.find(key); it != memo->entries.end()) entry = it->second;
    }
    if (!entry) {
      if (!sidecar) sidecar = open_sidecar(snapshot, table);
      auto made = std::make_shared<TypedColumnMemo::Entry>();
      if (*sidecar) {
        SidecarColumn read = std::move(sidecar_columns(snapshot, **sidecar, std::span(&names[p], 1))[0]);
        made->answered = read.answered;
        made->rows = read.rows;
        made->column = std::move(read.column);
      }
      entry = made;
      if (memo != nullptr) memo->entries.emplace(key, entry);
    }
    if (!entry->answered) continue;
    bool inside = true;
    for (const uint32_t row : rows) inside = inside && static_cast<int64_t>(row) < entry->rows;
    if (!inside) continue;
    std::vector<std::optional<core::PropertyValue>>& values = out[p].emplace(rows.size());
    if (!entry->column) continue;  // no row holds it
    const TypedColumnValues& column = *entry->column;
    const arrow::ChunkedArray& chunks = *column.values;
    if (column.coded ? column.codes.size() != static_cast<size_t>(entry->rows) : chunks.length() != entry->rows) {
      out[p].reset();
      continue;
    }
    // Chunk starts, to find an element's chunk by a search.
    std::vector<int64_t> starts;
    int64_t start = 0;
    for (int c = 0; c < chunks.num_chunks(); ++c) {
      starts.push_back(start);
      start += chunks.chunk(c)->length();
    }
    const arrow::Type::type type = chunks.type()->id();
    for (size_t k = 0; k < rows.size(); ++k) {
      int64_t element = static_cast<int64_t>(rows[k]);
      if (column.coded) {
        const uint32_t code = column.codes[rows[k]];
        if (code == 0) continue;
        element = static_cast<int64_t>(code) - 1;
        if (element >= chunks.length()) {
          out[p].reset();
          break;
        }
      }
      const size_t c = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), element) - starts.begin()) - 1;
      const arrow::Array& array = *chunks.chunk(static_cast<int>(c));
      const int64_t i = element - starts[c];
      if (array.IsNull(i)) continue;
      switch (type) {
        case arrow::Type::INT64: values[k].emplace(static_cast<const arrow::Int64Array&>(array).Value(i)); break;
        case arrow::Type::DOUBLE: values[k].emplace(static_cast<const arrow::DoubleArray&>(array).Value(i)); break;
        case arrow::Type::BOOL: values[k].emplace(static_cast<const arrow::BooleanArray&>(array).Value(i)); break;
        default:  // STRING, as the column's read checked
          values[k].emplace(std::string(static_cast<const arrow::StringArray&>(array).GetView(i)));
          break;
      }
    }
  }
  return out;
}


namespace {

// Each chunk's first row; none when the chunks' rows do not add up to the
// directory's (a directory not to be trusted).
std::optional<std::vector<uint64_t>> chunk_first_rows(const TypedColumnEntry& entry, int64_t rows) {
  std::vector<uint64_t> starts;
  starts.reserve(entry.chunks.size());
  uint64_t start = 0;
  for (const TypedColumnChunk& chunk : entry.chunks) {
    starts.push_back(start);
    start += chunk.rows;
  }
  if (start != static_cast<uint64_t>(rows)) return std::nullopt;
  return starts;
}

// One chunk's bytes at [start, start + chunk.bytes) of the side-car, kept
// in the byte cache under `key` once `check` passes: a held chunk is not
// checked again. Null when the store fails or the check does not pass.
template <class Check>
SharedBytes checked_chunk(const Snapshot& snapshot, const Sidecar& sidecar, const std::string& key, uint64_t start,
                          const TypedColumnChunk& chunk, Check check) {
  SstCache* cache = snapshot.sst_cache().get();
  if (cache != nullptr) {
    if (SharedBytes held = cache->lookup_piece(key)) return held->size() == chunk.bytes ? held : nullptr;
  }
  core::profile::ProfileSpan span("typed_columns.chunk");
  auto fetched = snapshot.view().ns.store->get_immutable_range(sidecar.object, start, start + chunk.bytes);
  if (!fetched.ok() || fetched->size() != chunk.bytes || !check(std::string_view(*fetched))) return nullptr;
  SharedBytes bytes = make_shared_bytes(std::move(fetched).value());
  if (cache != nullptr) cache->insert_piece(key, bytes);
  return bytes;
}

// fetched[i] = fetch(i) for each chunk of `keys` (of sizes[i] bytes): one
// the byte cache holds under its key is taken as held (checked when it was
// kept; null when its size is not the chunk's) on the calling thread, since
// waking a scan thread costs more than a warm seek's whole read; only the
// others are fetched on the scan threads.
void fetch_chunks(const Snapshot& snapshot, const std::vector<std::string>& keys, const std::vector<uint64_t>& sizes,
                  std::vector<SharedBytes>& fetched, const std::function<SharedBytes(size_t)>& fetch) {
  fetched.assign(keys.size(), nullptr);
  std::vector<size_t> missing;
  SstCache* cache = snapshot.sst_cache().get();
  for (size_t i = 0; i < keys.size(); ++i) {
    SharedBytes held = cache != nullptr ? cache->objects().get(keys[i]) : nullptr;
    if (held) {
      if (held->size() == sizes[i]) fetched[i] = std::move(held);
    } else {
      missing.push_back(i);
    }
  }
  // A miss is counted where checked_chunk looks again.
  if (cache != nullptr) cache->count_hits(keys.size() - missing.size());
  spread_reads(snapshot, missing.size(), [&](size_t k) { fetched[missing[k]] = fetch(missing[k]); });
}

// A chunk no larger than this many blocks is read whole: a few reads of
// its blocks would cost about as much.
constexpr uint64_t kWholeChunkBlocks = 16;
// Most rows of one column a call reads by blocks: blocks are fetched one
// after the other on the calling thread, whole chunks on the scan threads.
constexpr size_t kMostRowsByBlocks = 32;
// Lookups of a chunk that read blocks before it is fetched whole: a
// script's few statements read blocks, a stream of seeks soon holds the
// chunk and pays no more block reads.
constexpr uint32_t kBlockFirstLookups = 4;

// The block sums of the column `entry`, fetched once, checked and kept in
// the byte cache's seek part; null when the side-car keeps none, the store
// fails or they are damaged (the chunks are then read whole).
SharedBytes block_sums(const Snapshot& snapshot, const Sidecar& sidecar, const std::string& column,
                       const TypedColumnEntry& entry) {
  const uint32_t block_bytes = sidecar.directory->block_bytes;
  if (block_bytes == 0) return nullptr;
  const uint64_t length = typed_block_sums_length(entry, block_bytes);
  const std::string key = column + "#blocksums";
  SstCache* cache = snapshot.sst_cache().get();
  if (cache != nullptr) {
    if (SharedBytes held = cache->lookup_seek_piece(key)) return held->size() == length ? held : nullptr;
  }
  core::profile::ProfileSpan span("typed_columns.block_sums");
  auto fetched = snapshot.view().ns.store->get_immutable_range(sidecar.object, entry.block_sums_offset,
                                                               entry.block_sums_offset + length);
  if (!fetched.ok() || !typed_block_sums_valid(entry, block_bytes, *fetched)) return nullptr;
  SharedBytes bytes = make_shared_bytes(std::move(fetched).value());
  if (cache != nullptr) cache->insert_seek_piece(key, bytes);
  return bytes;
}

// Reads of a few rows of one chunk by the blocks that hold them: each
// block fetched by a ranged read once, checked against its sum and kept in
// the byte cache's seek part, so that a seek's first touch of a chunk
// reads a few KiB rather than the whole chunk.
class ChunkBlocks {
 public:
  // `first_block`: the chunk's first block among the column's sums;
  // `start`: where the chunk lies in the object.
  ChunkBlocks(const Snapshot& snapshot, const Sidecar& sidecar, std::string_view sums, uint64_t first_block,
              uint64_t start, const TypedColumnChunk& chunk, std::string key)
      : snapshot_(snapshot),
        sidecar_(sidecar),
        sums_(sums),
        first_block_(first_block),
        start_(start),
        chunk_(chunk),
        key_(std::move(key)),
        block_bytes_(sidecar.directory->block_bytes) {}

  // Bytes [at, at + n) of the chunk, viewed in a held block or copied into
  // `scratch`; none when the range leaves the chunk, or a block cannot be
  // fetched or fails its check.
  std::optional<std::string_view> read(uint64_t at, uint64_t n, std::string& scratch) {
    if (at > chunk_.bytes || n > chunk_.bytes - at) return std::nullopt;
    if (n == 0) return std::string_view();
    const uint64_t first = at / block_bytes_;
    const uint64_t last = (at + n - 1) / block_bytes_;
    if (first == last) {
      const SharedBytes* held = block(first);
      if (held == nullptr) return std::nullopt;
      return std::string_view(**held).substr(at - first * block_bytes_, n);
    }
    scratch.clear();
    for (uint64_t b = first; b <= last; ++b) {
      const SharedBytes* held = block(b);
      if (held == nullptr) return std::nullopt;
      const uint64_t from = std::max(at, b * block_bytes_) - b * block_bytes_;
      const uint64_t to = std::min(at + n, (b + 1) * block_bytes_) - b * block_bytes_;
      scratch.append(std::string_view(**held).substr(from, to - from));
    }
    return std::string_view(scratch);
  }

 private:
  const SharedBytes* block(uint64_t b) {
    for (const auto& [number, bytes] : held_) {
      if (number == b) return &bytes;
    }
    const uint64_t from = b * block_bytes_;
    const uint64_t size = std::min<uint64_t>(block_bytes_, chunk_.bytes - from);
    std::string key = key_ + '/' + std::to_string(b);
    SstCache* cache = snapshot_.sst_cache().get();
    SharedBytes bytes = cache != nullptr ? cache->lookup_seek_piece(key) : nullptr;
    if (bytes && bytes->size() != size) return nullptr;
    if (!bytes) {
      auto fetched =
          snapshot_.view().ns.store->get_immutable_range(sidecar_.object, start_ + from, start_ + from + size);
      if (!fetched.ok() || fetched->size() != size ||
          !typed_block_matches(sums_, first_block_ + b, *fetched)) {
        return nullptr;
      }
      bytes = make_shared_bytes(std::move(fetched).value());
      if (cache != nullptr) cache->insert_seek_piece(key, bytes);
    }
    held_.emplace_back(b, std::move(bytes));
    return &held_.back().second;
  }

  const Snapshot& snapshot_;
  const Sidecar& sidecar_;
  std::string_view sums_;
  uint64_t first_block_;
  uint64_t start_;
  const TypedColumnChunk& chunk_;
  std::string key_;
  uint32_t block_bytes_;
  std::vector<std::pair<uint64_t, SharedBytes>> held_;  // a few blocks per chunk
};

// Row `row` of a plain chunk read by its blocks: its value, none where it
// holds none; false when a block fails or the row's slot is malformed.
bool value_by_blocks(ChunkBlocks& blocks, core::PropertyValue::Kind kind, const TypedColumnChunk& chunk, uint32_t row,
                     std::optional<core::PropertyValue>& out, std::string& scratch) {
  const TypedRowPlace place = typed_row_place(kind, chunk, row);
  if (place.validity) {
    std::optional<std::string_view> validity = blocks.read(*place.validity, 1, scratch);
    if (!validity) return false;
    if (!typed_row_valid(static_cast<uint8_t>(validity->front()), row)) return true;
  }
  std::optional<std::string_view> slot = blocks.read(place.slot, place.slot_bytes, scratch);
  if (!slot) return false;
  if (kind != core::PropertyValue::Kind::kStr) {
    out = typed_slot_value(kind, *slot, row);
    return true;
  }
  std::optional<std::pair<uint64_t, uint64_t>> range = typed_text_range(chunk, place, *slot);
  if (!range) return false;
  std::optional<std::string_view> text = blocks.read(range->first, range->second - range->first, scratch);
  if (!text) return false;
  out.emplace(std::string(*text));
  return true;
}

// Whether `rows` rows of `chunk` are read by their blocks rather than by
// fetching the chunk whole: a large chunk of which they take a small part.
bool read_by_blocks(const TypedColumnEntry& entry, const TypedColumnChunk& chunk, size_t rows, uint32_t block_bytes) {
  if (block_bytes == 0 || chunk.bytes <= kWholeChunkBlocks * block_bytes) return false;
  const uint64_t per_row = (chunk.nulls != 0 ? 1 : 0) + 1 +
                           (entry.code_width == 0 && entry.kind == core::PropertyValue::Kind::kStr ? 1 : 0);
  return uint64_t{rows} * per_row * block_bytes * 4 <= chunk.bytes;
}

// The values of one column at `rows`; none where the side-car gives no answer.
std::optional<std::vector<std::optional<core::PropertyValue>>> column_values_at(const Snapshot& snapshot,
                                                                               const Sidecar& sidecar,
                                                                               const std::string& name,
                                                                               std::span<const uint32_t> rows) {
  const TypedColumnsDirectory& directory = *sidecar.directory;
  if (directory.untyped.contains(name)) return std::nullopt;
  std::vector<std::optional<core::PropertyValue>> out(rows.size());
  auto found = directory.columns.find(name);
  if (found == directory.columns.end()) return out;  // no row holds it
  const TypedColumnEntry& entry = found->second;
  const std::string column = column_key(sidecar, name);
  const bool coded = entry.code_width != 0;
  // Chunks hold kTypedChunkRows rows each but the last (as written); a
  // directory that says otherwise is searched.
  std::optional<std::vector<uint64_t>> first_rows = chunk_first_rows(entry, directory.rows);
  if (!first_rows) return std::nullopt;
  const std::vector<uint64_t>& starts = *first_rows;
  // Each row's chunk, and the chunks asked for with how many rows each.
  std::vector<uint32_t> chunk_of(rows.size());
  std::vector<size_t> wanted;  // chunk numbers, ascending
  for (size_t k = 0; k < rows.size(); ++k) {
    if (rows[k] >= static_cast<uint64_t>(directory.rows)) return std::nullopt;
    chunk_of[k] =
        static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), rows[k]) - starts.begin()) - 1;
    wanted.push_back(chunk_of[k]);
  }
  std::sort(wanted.begin(), wanted.end());
  std::vector<size_t> asked;  // per wanted chunk, its rows
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (k == 0 || wanted[k] != wanted[k - 1]) asked.push_back(0);
    ++asked.back();
  }
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto place_of = [&](size_t c) {
    return static_cast<size_t>(std::lower_bound(wanted.begin(), wanted.end(), c) - wanted.begin());
  };

  // A chunk the byte cache holds whole is read in place; a large one of
  // which a few rows are asked is read by its blocks on its first lookups
  // (a statement run once reads a few KiB), then fetched whole like the
  // others (on the scan threads), as seeks that keep coming read it all.
  SstCache* cache = snapshot.sst_cache().get();
  const uint32_t block_bytes = directory.block_bytes;
  SharedBytes sums;
  bool sums_tried = false;
  auto have_sums = [&] {
    if (!sums_tried) sums = block_sums(snapshot, sidecar, column, entry);
    sums_tried = true;
    return sums != nullptr;
  };
  std::vector<std::string> keys;
  keys.reserve(wanted.size());
  for (const size_t c : wanted) keys.push_back(column + (coded ? "@codes" : "@") + std::to_string(c));
  std::vector<SharedBytes> fetched(wanted.size());
  std::vector<bool> by_blocks(wanted.size(), false);
  std::vector<size_t> missing;
  uint64_t hits = 0;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const TypedColumnChunk& chunk = entry.chunks[wanted[i]];
    SharedBytes held = cache != nullptr ? cache->objects().get(keys[i]) : nullptr;
    if (held) {
      if (held->size() != chunk.bytes) return std::nullopt;
      fetched[i] = std::move(held);
      ++hits;
    } else if (rows.size() <= kMostRowsByBlocks && read_by_blocks(entry, chunk, asked[i], block_bytes) &&
               (cache == nullptr || cache->first_lookup(keys[i], kBlockFirstLookups)) && have_sums()) {
      by_blocks[i] = true;
    } else {
      missing.push_back(i);
    }
  }
  // A miss is counted where checked_chunk looks again.
  if (cache != nullptr) cache->count_hits(hits);
  spread_reads(snapshot, missing.size(), [&](size_t k) {
    const size_t i = missing[k];
    const TypedColumnChunk& chunk = entry.chunks[wanted[i]];
    const uint64_t at = entry.offset + chunk.offset;
    fetched[i] = coded ? checked_chunk(snapshot, sidecar, keys[i], at, chunk,
                                       [&](std::string_view bytes) {
                                         return typed_code_chunk_valid(entry, chunk, bytes);
                                       })
                       : checked_chunk(snapshot, sidecar, keys[i], at, chunk, [&](std::string_view bytes) {
                           return typed_chunk_valid(entry.kind, chunk, bytes);
                         });
  });
  for (const size_t i : missing) {
    if (!fetched[i]) return std::nullopt;
  }

  // Where each chunk's blocks start among the column's sums.
  std::vector<uint64_t> first_block;
  std::vector<std::unique_ptr<ChunkBlocks>> blocks(wanted.size());
  if (sums) {
    uint64_t block = coded ? typed_chunk_blocks(entry.dictionary, block_bytes) : 0;
    first_block.reserve(entry.chunks.size());
    for (const TypedColumnChunk& chunk : entry.chunks) {
      first_block.push_back(block);
      block += typed_chunk_blocks(chunk, block_bytes);
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (!by_blocks[i]) continue;
      const TypedColumnChunk& chunk = entry.chunks[wanted[i]];
      blocks[i] = std::make_unique<ChunkBlocks>(snapshot, sidecar, *sums, first_block[wanted[i]],
                                                entry.offset + chunk.offset, chunk, keys[i]);
    }
  }
  // A coded column's values: its dictionary, whole when it is small, held
  // whole, or the side-car keeps no sums; else by its blocks.
  SharedBytes dictionary;
  std::unique_ptr<ChunkBlocks> dictionary_blocks;
  if (coded) {
    const std::string key = column + "@dictionary";
    const TypedColumnChunk& chunk = entry.dictionary;
    const bool large = block_bytes != 0 && chunk.bytes > kWholeChunkBlocks * block_bytes;
    SharedBytes held = large && cache != nullptr ? cache->objects().get(key) : nullptr;
    if (held) {
      if (held->size() != chunk.bytes) return std::nullopt;
      cache->count_hits(1);
      dictionary = std::move(held);
    } else if (large && have_sums()) {
      dictionary_blocks = std::make_unique<ChunkBlocks>(snapshot, sidecar, *sums, 0, entry.offset + chunk.offset,
                                                        chunk, key);
    } else {
      dictionary = checked_chunk(snapshot, sidecar, key, entry.offset + chunk.offset, chunk,
                                 [&](std::string_view bytes) { return typed_chunk_valid(entry.kind, chunk, bytes); });
      if (!dictionary) return std::nullopt;
    }
  }
  if (rows.size() > 1) {
    // Rows a seek finds lie far apart: the lines of those in chunks held
    // whole are asked for together rather than each waited for in turn (a
    // text's slot, then its bytes; a row's code).
    for (const bool text : {false, true}) {
      for (size_t k = 0; k < rows.size(); ++k) {
        const size_t c = chunk_of[k];
        const size_t i = place_of(c);
        if (by_blocks[i]) continue;
        const auto row = static_cast<uint32_t>(rows[k] - starts[c]);
        if (!coded) {
          typed_chunk_prefetch(entry.kind, entry.chunks[c], *fetched[i], row, text);
        } else if (!text) {
          __builtin_prefetch(fetched[i]->data() + size_t{row} * entry.code_width);
        }
      }
    }
  }
  std::string scratch;
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t c = chunk_of[k];
    const size_t i = place_of(c);
    const TypedColumnChunk& chunk = entry.chunks[c];
    const auto row = static_cast<uint32_t>(rows[k] - starts[c]);
    if (!coded) {
      if (!by_blocks[i]) {
        out[k] = typed_chunk_value(entry.kind, chunk, *fetched[i], row);
      } else if (!value_by_blocks(*blocks[i], entry.kind, chunk, row, out[k], scratch)) {
        return std::nullopt;
      }
      continue;
    }
    uint32_t code = 0;
    if (!by_blocks[i]) {
      code = typed_chunk_code(entry.code_width, *fetched[i], row);
    } else {
      std::optional<std::string_view> slot =
          blocks[i]->read(uint64_t{row} * entry.code_width, entry.code_width, scratch);
      if (!slot) return std::nullopt;
      code = typed_chunk_code(entry.code_width, *slot, 0);
      if (code > entry.dictionary.rows) return std::nullopt;
    }
    if (code == 0) continue;
    if (dictionary) {
      out[k] = typed_chunk_value(entry.kind, entry.dictionary, *dictionary, code - 1);
    } else if (!value_by_blocks(*dictionary_blocks, entry.kind, entry.dictionary, code - 1, out[k], scratch)) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

TypedColumnWalk walk_typed_column(const Snapshot& snapshot, const SstDescriptor& table, const std::string& name,
                                  const std::function<void(const TypedColumnEntry&, std::string_view)>& start,
                                  const std::function<void(size_t, uint64_t, std::string_view)>& visit) {
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  if (!sidecar || !sidecar->directory) return TypedColumnWalk::kNoAnswer;
  const TypedColumnsDirectory& directory = *sidecar->directory;
  if (directory.untyped.contains(name)) return TypedColumnWalk::kNoAnswer;
  auto found = directory.columns.find(name);
  if (found == directory.columns.end()) return TypedColumnWalk::kNoRows;
  const TypedColumnEntry& entry = found->second;
  std::optional<std::vector<uint64_t>> first_rows = chunk_first_rows(entry, directory.rows);
  if (!first_rows) return TypedColumnWalk::kNoAnswer;
  const std::string column = column_key(*sidecar, name);
  const bool coded = entry.code_width != 0;
  SharedBytes dictionary;
  if (coded) {
    const TypedColumnChunk& chunk = entry.dictionary;
    dictionary = checked_chunk(snapshot, *sidecar, column + "@dictionary", entry.offset + chunk.offset, chunk,
                               [&](std::string_view bytes) { return typed_chunk_valid(entry.kind, chunk, bytes); });
    if (!dictionary) return TypedColumnWalk::kNoAnswer;
  }
  start(entry, dictionary ? std::string_view(*dictionary) : std::string_view());
  std::atomic<bool> failed = false;
  spread_reads(snapshot, entry.chunks.size(), [&](size_t c) {
    const TypedColumnChunk& chunk = entry.chunks[c];
    const std::string key = column + (coded ? "@codes" : "@") + std::to_string(c);
    SharedBytes bytes =
        coded ? checked_chunk(snapshot, *sidecar, key, entry.offset + chunk.offset, chunk,
                              [&](std::string_view held) { return typed_code_chunk_valid(entry, chunk, held); })
              : checked_chunk(snapshot, *sidecar, key, entry.offset + chunk.offset, chunk,
                              [&](std::string_view held) { return typed_chunk_valid(entry.kind, chunk, held); });
    if (!bytes) {
      failed = true;
      return;
    }
    visit(c, (*first_rows)[c], *bytes);
  });
  return failed ? TypedColumnWalk::kNoAnswer : TypedColumnWalk::kWalked;
}

std::optional<std::vector<core::NodeId>> typed_scan_ids(const Snapshot& snapshot, const SstDescriptor& table,
                                                        std::span<const uint32_t> rows) {
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  if (!sidecar || !sidecar->directory || sidecar->directory->id_chunks.empty()) return std::nullopt;
  const TypedColumnsDirectory& directory = *sidecar->directory;
  // Every chunk but the last holds kTypedIdChunkRows rows (the directory
  // checked that they add up to the table's).
  for (size_t k = 0; k + 1 < directory.id_chunks.size(); ++k) {
    if (directory.id_chunks[k].rows != kTypedIdChunkRows) return std::nullopt;
  }
  // Each chunk checked once, when fetched, and read in place after: a scan
  // that keeps rows all over a table touches every id chunk, and copying
  // or checking them all again would cost as much as the rows' values.
  // The chunks are fetched on the scan threads.
  std::vector<size_t> wanted;  // chunk numbers, ascending
  for (const uint32_t row : rows) {
    if (row >= static_cast<uint64_t>(directory.rows)) return std::nullopt;
    wanted.push_back(row / kTypedIdChunkRows);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;
  keys.reserve(wanted.size());
  for (const size_t c : wanted) {
    keys.push_back(sidecar->path + "#typedids@" + std::to_string(c));
    sizes.push_back(directory.id_chunks[c].bytes);
  }
  std::vector<SharedBytes> fetched;
  fetch_chunks(snapshot, keys, sizes, fetched, [&](size_t i) {
    const TypedColumnChunk& chunk = directory.id_chunks[wanted[i]];
    return checked_chunk(snapshot, *sidecar, keys[i], directory.ids_offset + chunk.offset, chunk,
                         [&](std::string_view bytes) { return typed_id_chunk_valid(chunk, bytes); });
  });
  for (const SharedBytes& bytes : fetched) {
    if (!bytes) return std::nullopt;
  }
  std::vector<core::NodeId> out;
  out.reserve(rows.size());
  for (const uint32_t row : rows) {
    const size_t k = row / kTypedIdChunkRows;
    const SharedBytes& held = fetched[std::lower_bound(wanted.begin(), wanted.end(), k) - wanted.begin()];
    const size_t at = size_t{row % kTypedIdChunkRows} * sizeof(IdBytes);
    if (at + sizeof(IdBytes) > held->size()) return std::nullopt;
    IdBytes id;
    std::memcpy(id.data(), held->data() + at, sizeof(IdBytes));
    out.emplace_back(id);
  }
  return out;
}

TypedValuesAt typed_row_values(const Snapshot& snapshot, const SstDescriptor& table, std::span<const std::string> names,
                               std::span<const uint32_t> rows) {
  TypedValuesAt out(names.size());
  // Opened once per snapshot: each seek of a statement (each stored form of
  // its value) reads the same side-car. Only an opened one is kept, so a
  // store that failed is asked again.
  std::string key;
  key.reserve(table.path.size() + 10);
  key.append("typedcols\n").append(table.path);
  auto sidecar = std::static_pointer_cast<const Sidecar>(snapshot.derived_get(key));
  if (!sidecar) {
    std::optional<Sidecar> opened = open_sidecar(snapshot, table);
    if (!opened || !opened->directory) return out;
    sidecar = std::make_shared<const Sidecar>(std::move(*opened));
    snapshot.derived_put(std::move(key), sidecar);
  }
  for (size_t p = 0; p < names.size(); ++p) out[p] = column_values_at(snapshot, *sidecar, names[p], rows);
  return out;
}

std::optional<std::vector<std::optional<core::PropertyValue>>> typed_values_in_chunks(
    const Snapshot& snapshot, const SstDescriptor& table, const std::string& name, std::span<const uint32_t> rows) {
  std::optional<Sidecar> sidecar = open_sidecar(snapshot, table);
  if (!sidecar || !sidecar->directory) return std::nullopt;
  const TypedColumnsDirectory& directory = *sidecar->directory;
  if (directory.untyped.contains(name)) return std::nullopt;
  for (const uint32_t row : rows) {
    if (static_cast<int64_t>(row) >= directory.rows) return std::nullopt;
  }
  std::vector<std::optional<core::PropertyValue>> out(rows.size());
  auto found = directory.columns.find(name);
  if (found == directory.columns.end()) return out;  // no row holds it
  const TypedColumnEntry& entry = found->second;
  if (entry.code_width != 0) return std::nullopt;
  // Each chunk's first row, to find a row's chunk by a search.
  std::optional<std::vector<uint64_t>> first_rows = chunk_first_rows(entry, directory.rows);
  if (!first_rows) return std::nullopt;
  const std::vector<uint64_t>& starts = *first_rows;
  std::map<size_t, std::vector<size_t>> asked;  // per chunk, the places in `rows` it holds
  for (size_t k = 0; k < rows.size(); ++k) {
    asked[static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), rows[k]) - starts.begin()) - 1]
        .push_back(k);
  }
  SstCache* cache = snapshot.sst_cache().get();
  for (const auto& [c, places] : asked) {
    const TypedColumnChunk& chunk = entry.chunks[c];
    // The chunk alone, read as a column of one chunk.
    TypedColumnEntry one;
    one.kind = entry.kind;
    one.offset = entry.offset + chunk.offset;
    one.length = chunk.bytes;
    one.chunks.push_back(chunk);
    one.chunks.back().offset = 0;
    const std::string key = column_key(*sidecar, name) + "@" + std::to_string(c);
    SharedBytes bytes = cache != nullptr ? cache->lookup_piece(key) : nullptr;
    const bool fetching = bytes == nullptr;
    if (fetching) {
      core::profile::ProfileSpan span("typed_columns.chunk");
      auto fetched =
          snapshot.view().ns.store->get_immutable_range(sidecar->object, one.offset, one.offset + one.length);
      if (!fetched.ok() || fetched->size() != one.length) return std::nullopt;
      bytes = make_shared_bytes(std::move(fetched).value());
    }
    std::optional<TypedColumnValues> read = read_typed_column(one, *bytes, chunk.rows);
    if (!read || read->values->num_chunks() != 1) return std::nullopt;
    if (fetching && cache != nullptr) cache->insert_piece(key, std::move(bytes));
    const arrow::Array& array = *read->values->chunk(0);
    for (const size_t k : places) {
      const auto i = static_cast<int64_t>(rows[k] - starts[c]);
      if (array.IsNull(i)) continue;
      switch (array.type_id()) {
        case arrow::Type::INT64: out[k].emplace(static_cast<const arrow::Int64Array&>(array).Value(i)); break;
        case arrow::Type::DOUBLE: out[k].emplace(static_cast<const arrow::DoubleArray&>(array).Value(i)); break;
        case arrow::Type::BOOL: out[k].emplace(static_cast<const arrow::BooleanArray&>(array).Value(i)); break;
        case arrow::Type::STRING:
          out[k].emplace(std::string(static_cast<const arrow::StringArray&>(array).GetView(i)));
          break;
        default: return std::nullopt;
      }
    }
  }
  return out;
}

}  // namespace velkor::storage
