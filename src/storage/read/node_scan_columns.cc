#include "storage/read/node_scan_columns.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <arrow/api.h>
#include <parquet/metadata.h>

#include "core/profile.h"
#include "core/tagged_json.h"
#include "storage/read/label_count_stats.h"
#include "storage/read/node_batch_columns.h"
#include "storage/read/overflow_key_scan.h"
#include "storage/read/read_deadline.h"
#include "storage/read/snapshot.h"
#include "storage/read/typed_scan_columns.h"
#include "storage/read/written_label_def.h"
#include "storage/sst/arrow_bytes.h"
#include "storage/sst/fetched_ranges_file.h"
#include "storage/sst/node_column_chunks.h"
#include "storage/sst/node_table_range_reader.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_schema.h"
#include "storage/sst/scan_threads.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

// The dictionary key of a scalar value (its kind and its bytes); none for
// the kinds that are not shared (lists, maps, vectors, byte strings).
std::optional<std::string> scalar_key(const core::PropertyValue& value) {
  using K = core::PropertyValue::Kind;
  std::string key(1, static_cast<char>(value.kind()));
  auto bits = [&](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
  switch (value.kind()) {
    case K::kBool: bits(*value.get_if<bool>()); return key;
    case K::kI64: bits(*value.get_if<int64_t>()); return key;
    case K::kF64: bits(*value.get_if<double>()); return key;
    case K::kStr: key += *value.get_if<std::string>(); return key;
    case K::kDate: bits(value.get_if<core::Date>()->days); return key;
    case K::kDateTime: bits(value.get_if<core::DateTime>()->micros); return key;
    default: return std::nullopt;
  }
}

// One property's distinct values, numbered from 1 as they are met.
class ValueDictionary {
 public:
  // The code of `value` (1 + its index), shared with every equal scalar.
  uint32_t intern(core::PropertyValue&& value) {
    if (const int64_t* number = value.get_if<int64_t>()) return intern_integer(*number);
    if (std::optional<std::string> key = scalar_key(value)) {
      auto [it, inserted] = keys_.try_emplace(std::move(*key), next_code());
      if (!inserted) return it->second;
    }
    values_.push_back(std::move(value));
    return static_cast<uint32_t>(values_.size());
  }
  // The same for an I64 and a Str, made into a value only when new.
  uint32_t intern_integer(int64_t number) {  // the common kind, keyed by itself
    if (number >= 0 && number < kSmall) {  // small counts and ages: a slot each, no hashing
      if (small_.empty()) small_.assign(kSmall, 0);
      uint32_t& code = small_[static_cast<size_t>(number)];
      if (code != 0) return code;
      code = next_code();
    } else {
      auto [it, inserted] = numbers_.try_emplace(number, next_code());
      if (!inserted) return it->second;
    }
    values_.emplace_back(number);
    return static_cast<uint32_t>(values_.size());
  }
  uint32_t intern_string(std::string_view text) {
    std::string key;  // as scalar_key gives it
    key.reserve(text.size() + 1);
    key.push_back(static_cast<char>(core::PropertyValue::Kind::kStr));
    key.append(text);
    auto [it, inserted] = keys_.try_emplace(std::move(key), next_code());
    if (!inserted) return it->second;
    values_.emplace_back(std::string(text));
    return static_cast<uint32_t>(values_.size());
  }
  std::vector<core::PropertyValue>& values() { return values_; }

 private:
  static constexpr int64_t kSmall = 1024;
  uint32_t next_code() const { return static_cast<uint32_t>(values_.size() + 1); }
  std::vector<core::PropertyValue> values_;
  std::vector<uint32_t> small_;  // code by integer below kSmall, 0 for none yet
  std::unordered_map<int64_t, uint32_t> numbers_;
  std::unordered_map<std::string, uint32_t> keys_;  // by scalar_key
};

// The overflow objects of one row group, each distinct text parsed once:
// per text, the code of each asked property, or kNotInOverflow.
constexpr uint32_t kNotInOverflow = std::numeric_limits<uint32_t>::max();

class OverflowCodes {
 public:
  OverflowCodes(std::span<const std::string> names, std::vector<ValueDictionary>& dictionaries)
      : names_(names), dictionaries_(dictionaries) {}

  // Parses one overflow object; its codes are codes(slot).
  StorageResult<int32_t> parse(std::string_view text) {
    scratch_.resize(names_.size());
    if (scan_plain_overflow(text, names_, scratch_)) return add_plain(scratch_);
    return parse_in_full(text);
  }
  // A plain object's values (scan_plain_overflow's), per name.
  int32_t add_plain(std::span<const PlainOverflowValue> values) {
    const int32_t slot = static_cast<int32_t>(codes_.size() / names_.size());
    bool complete = true;
    for (size_t p = 0; p < names_.size(); ++p) {
      const PlainOverflowValue& value = values[p];
      uint32_t code = kNotInOverflow;
      switch (value.kind) {
        case PlainOverflowValue::Kind::kAbsent: complete = false; break;
        case PlainOverflowValue::Kind::kInteger: code = dictionaries_[p].intern_integer(value.integer); break;
        case PlainOverflowValue::Kind::kString: code = dictionaries_[p].intern_string(value.string); break;
      }
      codes_.push_back(code);
    }
    complete_.push_back(complete ? 1 : 0);
    return slot;
  }
  // Any other object, by the full parser, which also says what is wrong with it.
  StorageResult<int32_t> parse_in_full(std::string_view text) {
    auto overflow = core::decode_property_map_json(text);
    if (!overflow.ok()) return core::Err(StorageError(std::move(overflow).error()));
    const int32_t slot = static_cast<int32_t>(codes_.size() / names_.size());
    bool complete = true;
    for (size_t p = 0; p < names_.size(); ++p) {
      auto it = overflow->find(names_[p]);
      complete = complete && it != overflow->end();
      codes_.push_back(it == overflow->end() ? kNotInOverflow : dictionaries_[p].intern(std::move(it->second)));
    }
    complete_.push_back(complete ? 1 : 0);
    return slot;
  }
  const uint32_t* codes(int32_t slot) const { return codes_.data() + static_cast<size_t>(slot) * names_.size(); }
  // Whether the object holds every asked name (no declared column is read).
  bool complete(int32_t slot) const { return complete_[static_cast<size_t>(slot)] != 0; }

  // The codes of an overflow text met outside a dictionary, parsed once per text.
  StorageResult<const uint32_t*> by_text(std::string_view text) {
    auto found = by_text_.find(text);
    if (found == by_text_.end()) {
      VELKOR_ASSIGN_OR_RETURN(int32_t slot, parse(text));
      found = by_text_.emplace(text, slot).first;
    }
    return codes(found->second);
  }

 private:
  std::span<const std::string> names_;  // not empty
  std::vector<ValueDictionary>& dictionaries_;
  std::vector<uint32_t> codes_;  // per parsed object, per name
  std::vector<uint8_t> complete_;  // per parsed object
  std::vector<PlainOverflowValue> scratch_;  // per name, a plain object's values
  std::unordered_map<std::string_view, int32_t> by_text_;
};

// Adds each of `count` dictionary indices to its row count (rows_of, one
// per index); false, counts unfinished, on an index out of its range.
// Four at a time: the bounds of all four tested by one branch.
bool count_rows_by_index(const int32_t* indices, int64_t count, std::vector<uint32_t>& rows_of) {
  uint32_t* const rows = rows_of.data();
  const uint32_t size = static_cast<uint32_t>(rows_of.size());
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint32_t a = static_cast<uint32_t>(indices[i]);
    const uint32_t b = static_cast<uint32_t>(indices[i + 1]);
    const uint32_t c = static_cast<uint32_t>(indices[i + 2]);
    const uint32_t d = static_cast<uint32_t>(indices[i + 3]);
    if ((a >= size) | (b >= size) | (c >= size) | (d >= size)) return false;
    ++rows[a];
    ++rows[b];
    ++rows[c];
    ++rows[d];
  }
  for (; i < count; ++i) {
    const uint32_t index = static_cast<uint32_t>(indices[i]);
    if (index >= size) return false;
    ++rows[index];
  }
  return true;
}

// codes[r] = code_of[indices[r]] for each of `count` rows, checked
// indices; `codes` may be `indices` itself (each read before written).
void write_codes_by_index(const uint32_t* indices, int64_t count, const uint32_t* code_of, uint32_t* codes) {
  int64_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const uint32_t a = code_of[indices[r]];
    const uint32_t b = code_of[indices[r + 1]];
    const uint32_t c = code_of[indices[r + 2]];
    const uint32_t d = code_of[indices[r + 3]];
    codes[r] = a;
    codes[r + 1] = b;
    codes[r + 2] = c;
    codes[r + 3] = d;
  }
  for (; r < count; ++r) codes[r] = code_of[indices[r]];
}

// One row group's share of the table's columns, built on a worker thread:
// label lists, and property codes (written straight into the table's
// columns) numbered by dictionaries of its own.
struct GroupPart {
  size_t rows = 0;
  bool uniform_labels = true;  // then label_ids is the one list, label_offsets empty
  bool any_live = false;
  std::vector<uint32_t> label_offsets;
  std::vector<uint32_t> label_ids;
  uint64_t live_rows = 0;
  std::vector<ValueDictionary> dictionaries;  // per property
  // Per property, per code of its dictionary, the group's rows holding it,
  // when fill_group counted them on the way (else empty).
  std::vector<std::vector<uint64_t>> code_counts;
  // When not empty, the group's rows still hold their overflow dictionary
  // indices (in the first property's codes) and, per property, this is
  // the group's code of each index: the joiner writes each row's column
  // code once, from its index, instead of a group code now and the
  // column's code over it later.
  std::vector<std::vector<uint32_t>> index_codes;
};

// What one scan asks a table for and no cache entry holds.
struct Missing {
  bool rows = false;
  bool with_ids = false;
  // With rows: the one label of every row, all live, as the table's
  // descriptor proves (tombstones and labels are then not read).
  std::optional<uint32_t> sole_label;
  std::vector<std::string> properties;
  // The properties' columns may be built counts_only.
  bool counts_only = false;
};

struct Built {
  std::optional<NodeTableRows> rows;
  std::vector<NodeTableColumn> columns;  // as Missing::properties
};

// The one list every live row of a group lists, read straight from the
// list column; nothing when rows differ or a list holds a null.
std::optional<std::vector<uint32_t>> uniform_group_labels(const NodeChunkColumns& group, const arrow::UInt32Array& ids) {
  const arrow::ListArray& lists = *group.labels;
  if (ids.null_count() != 0) return std::nullopt;
  const uint32_t* values = ids.raw_values();
  if (lists.null_count() == 0 && group.tombstone->true_count() == 0) {
    // Every row live and listed: compare the lists by their raw offsets.
    if (group.rows == 0) return std::vector<uint32_t>{};
    const int32_t* offsets = lists.raw_value_offsets();
    const int32_t size = offsets[1] - offsets[0];
    const uint32_t* first = values + offsets[0];
    for (int64_t r = 1; r < group.rows; ++r) {
      if (offsets[r + 1] - offsets[r] != size || !std::equal(first, first + size, values + offsets[r])) return std::nullopt;
    }
    return std::vector<uint32_t>(first, first + size);
  }
  std::optional<std::vector<uint32_t>> first;
  for (int64_t r = 0; r < group.rows; ++r) {
    if (group.tombstone->Value(r)) continue;
    const uint32_t* begin = lists.IsValid(r) ? values + lists.value_offset(r) : values;
    const uint32_t* end = lists.IsValid(r) ? values + lists.value_offset(r + 1) : values;
    if (!first) {
      first.emplace(begin, end);
    } else if (static_cast<size_t>(end - begin) != first->size() || !std::equal(begin, end, first->begin())) {
      return std::nullopt;
    }
  }
  return first ? first : std::vector<uint32_t>{};
}

// The label lists of a row group: kept per row only when its live rows
// differ (tombstone rows carry none and are never asked for theirs).
void fill_labels(const NodeChunkColumns& group, GroupPart& part) {
  const int64_t n = group.rows;
  part.rows = static_cast<size_t>(n);
  part.live_rows = static_cast<uint64_t>(n - group.tombstone->true_count());
  part.any_live = part.live_rows > 0;
  const arrow::UInt32Array* ids =
      group.labels != nullptr ? static_cast<const arrow::UInt32Array*>(group.labels->values().get()) : nullptr;
  if (ids == nullptr) {
    part.uniform_labels = true;  // no row lists a label
    return;
  }
  if (auto uniform = uniform_group_labels(group, *ids)) {
    part.uniform_labels = true;
    part.label_ids = std::move(*uniform);
    return;
  }
  part.any_live = false;
  part.live_rows = 0;
  part.label_offsets.reserve(static_cast<size_t>(n) + 1);
  part.label_offsets.push_back(0);
  size_t first_begin = 0;
  size_t first_size = 0;
  for (int64_t r = 0; r < n; ++r) {
    const size_t begin = part.label_ids.size();
    if (ids != nullptr && group.labels->IsValid(r)) {
      for (int64_t i = group.labels->value_offset(r); i < group.labels->value_offset(r + 1); ++i) {
        if (!ids->IsNull(i)) part.label_ids.push_back(ids->Value(i));
      }
    }
    part.label_offsets.push_back(static_cast<uint32_t>(part.label_ids.size()));
    if (group.tombstone->Value(r)) continue;
    ++part.live_rows;
    const size_t size = part.label_ids.size() - begin;
    if (!part.any_live) {
      part.any_live = true;
      first_begin = begin;
      first_size = size;
    } else if (part.uniform_labels) {
      part.uniform_labels = size == first_size && std::equal(part.label_ids.begin() + first_begin,
                                                             part.label_ids.begin() + first_begin + size,
                                                             part.label_ids.begin() + begin);
    }
  }
  if (part.uniform_labels) {
    part.label_ids = std::vector<uint32_t>(part.label_ids.begin() + first_begin,
                                           part.label_ids.begin() + first_begin + first_size);
    part.label_offsets = {};
  }
}

// Where a build finds each missing property's declared column among the
// columns it reads (-1 for none), and its declared type; worked out once
// per table.
struct DeclaredColumns {
  std::vector<int> slot;                             // per missing property
  std::vector<const core::PropertyDefRepr*> def;     // per missing property, null with slot -1
};

// One row group: its rows' tombstones, ids and labels into `rows` (when
// built), and its rows' codes of each missing property into codes_of[p]
// from `first_row` on, numbered by the part's own dictionaries.
StorageResult<void> fill_group(const NodeChunkColumns& group, const DeclaredColumns& declared, const Missing& missing,
                               int64_t first_row, NodeTableRows* rows, std::span<uint32_t* const> codes_of,
                               GroupPart& part) {
  const int64_t n = group.rows;
  if (rows != nullptr) {
    uint8_t* tombstones = rows->tombstones.data() + first_row;
    if (group.tombstone != nullptr && group.tombstone->true_count() != 0) {
      for (int64_t r = 0; r < n; ++r) tombstones[r] = group.tombstone->Value(r) ? 1 : 0;
    } else {
      std::memset(tombstones, 0, static_cast<size_t>(n));
    }
    if (missing.with_ids) {
      for (int64_t r = 0; r < n; ++r) {
        rows->ids[first_row + r] = core::NodeId::from_bytes(group.node_id->GetValue(r));
        rows->lsns[first_row + r] = group.lsn->Value(r);
      }
    }
    if (missing.sole_label) {
      part.rows = static_cast<size_t>(n);
      part.live_rows = static_cast<uint64_t>(n);
      part.any_live = n > 0;
      part.uniform_labels = true;
      part.label_ids = {*missing.sole_label};
    } else {
      fill_labels(group, part);
    }
  }
  const size_t properties = missing.properties.size();
  part.dictionaries.resize(properties);
  if (properties == 0) return {};
  std::vector<uint32_t*> out(properties);
  std::vector<const arrow::Array*> columns(properties, nullptr);
  for (size_t p = 0; p < properties; ++p) {
    out[p] = codes_of[p] + first_row;
    if (declared.slot[p] >= 0) columns[p] = group.properties[static_cast<size_t>(declared.slot[p])].get();
  }
  int64_t overflow_rows = 0;
  for (const std::shared_ptr<arrow::Array>& chunk : group.overflow) overflow_rows += chunk->length();
  if (overflow_rows > n) return core::Err(StorageError::invariant("overflow column longer than its row group"));
  OverflowCodes overflow(missing.properties, part.dictionaries);
  const arrow::BooleanArray* tombstone = group.tombstone;  // null: every row is live
  const bool any_tombstone = tombstone != nullptr && tombstone->true_count() != 0;
  auto dead = [&](int64_t r) { return any_tombstone && tombstone->Value(r); };
  // One row: its overflow entries where it has them, else its declared
  // columns; a tombstone row has no properties to read.
  auto add_row = [&](int64_t r, const uint32_t* codes) -> StorageResult<void> {
    for (size_t p = 0; p < properties; ++p) {
      if (codes != nullptr && codes[p] != kNotInOverflow) {
        out[p][r] = codes[p];
        continue;
      }
      if (columns[p] == nullptr || dead(r)) {
        out[p][r] = 0;
        continue;
      }
      VELKOR_ASSIGN_OR_RETURN(std::optional<core::PropertyValue> value,
                              decode_column_value(*columns[p], r, declared.def[p]->data_type));
      out[p][r] = value ? part.dictionaries[p].intern(std::move(*value)) : 0;
    }
    return {};
  };
  // Rows given codes by index lookup, counted per code on the way.
  std::vector<std::vector<uint64_t>> counts(properties);
  int64_t counted = 0;
  int64_t r = 0;
  for (const std::shared_ptr<arrow::Array>& chunk : group.overflow) {
    const int64_t end = r + chunk->length();
    if (chunk->type_id() == arrow::Type::DICTIONARY) {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(*chunk);
      const auto* indices = static_cast<const arrow::Int32Array*>(dictionary.indices().get());
      const auto* texts = static_cast<const arrow::StringArray*>(dictionary.dictionary().get());
      std::vector<int32_t> slots(static_cast<size_t>(texts->length()), -1);
      if (!any_tombstone && indices->null_count() == 0) {
        // Every row of the chunk is live and has an object (a bulk-loaded
        // table): each object is parsed once, in index order (the order the
        // rows first meet them), and when each holds every asked name the
        // rows' codes are looked up by their indices alone.
        const int64_t dictionary_size = texts->length();
        const size_t size = static_cast<size_t>(dictionary_size);
        std::vector<uint32_t> code_of(properties * size);
        bool complete = true;
        // The plain objects read a block of texts at a time (one test of
        // their bytes, one layout of keys followed), the rest in full.
        constexpr size_t kBlock = 512;
        std::vector<PlainOverflowValue> values(properties * std::min(size, kBlock));
        std::vector<uint8_t> plain(std::min(size, kBlock));
        const int32_t* offsets = texts->raw_value_offsets();
        const char* bytes = reinterpret_cast<const char*>(texts->raw_data());
        for (size_t block = 0; block < size && complete; block += kBlock) {
          const size_t in_block = std::min(kBlock, size - block);
          scan_plain_overflows(std::span<const int32_t>(offsets + block, in_block + 1), bytes, missing.properties,
                               std::span<PlainOverflowValue>(values.data(), properties * in_block),
                               std::span<uint8_t>(plain.data(), in_block));
          for (size_t i = 0; i < in_block && complete; ++i) {
            const size_t index = block + i;
            if (plain[i] != 0) {
              slots[index] = overflow.add_plain(std::span(values).subspan(i * properties, properties));
            } else {
              const std::string_view text = texts->GetView(static_cast<int64_t>(index));
              VELKOR_ASSIGN_OR_RETURN(slots[index], overflow.parse_in_full(text));
            }
            complete = overflow.complete(slots[index]);
            const uint32_t* codes = overflow.codes(slots[index]);
            for (size_t p = 0; p < properties; ++p) code_of[p * size + index] = codes[p];
          }
        }
        if (complete) {
          // The first property's codes take the place of the indices they
          // may share memory with (overflow_index_space): read, then written.
          const int32_t* raw = indices->raw_values();
          const int64_t count = end - r;
          std::vector<uint32_t> rows_of(size, 0);  // per index
          auto out_of_range = [] { return core::Err(StorageError::invariant("overflow dictionary index out of range")); };
          if (r == 0 && count == n && raw == reinterpret_cast<const int32_t*>(out[0])) {
            // The indices of every row lie where the first property's
            // codes go: counted now, the codes written by the joiner.
            if (group.overflow_rows_per_index.size() == size) {
              rows_of = group.overflow_rows_per_index;  // counted, and checked, as read
            } else if (!count_rows_by_index(raw, count, rows_of)) {
              return out_of_range();
            }
            part.index_codes.resize(properties);
            for (size_t p = 0; p < properties; ++p) {
              counts[p].resize(part.dictionaries[p].values().size() + 1, 0);
              part.index_codes[p].assign(code_of.begin() + static_cast<std::ptrdiff_t>(p * size),
                                         code_of.begin() + static_cast<std::ptrdiff_t>((p + 1) * size));
              for (size_t index = 0; index < size; ++index) counts[p][code_of[p * size + index]] += rows_of[index];
            }
            counted += count;
            r = end;
            continue;
          }
          for (size_t p = properties; p-- > 1;) {
            uint32_t* codes = out[p] + r;
            const uint32_t* code = code_of.data() + p * size;
            for (int64_t i = 0; i < count; ++i) {
              const uint32_t index = static_cast<uint32_t>(raw[i]);
              if (index >= size) return out_of_range();
              codes[i] = code[index];
            }
          }
          {
            // The first property last, in the pass that counts the rows of
            // each index: its codes may overwrite the indices, each read
            // before it is written.
            uint32_t* codes = out[0] + r;
            const uint32_t* code = code_of.data();
            for (int64_t i = 0; i < count; ++i) {
              const uint32_t index = static_cast<uint32_t>(raw[i]);
              if (index >= size) return out_of_range();
              ++rows_of[index];
              codes[i] = code[index];
            }
          }
          for (size_t p = 0; p < properties; ++p) {
            counts[p].resize(part.dictionaries[p].values().size() + 1, 0);
            for (size_t index = 0; index < size; ++index) counts[p][code_of[p * size + index]] += rows_of[index];
          }
          counted += count;
          r = end;
          continue;
        }
        // Else row by row below, the objects parsed so far kept.
      }
      for (int64_t i = 0; r < end; ++r, ++i) {
        const uint32_t* codes = nullptr;
        if (!dead(r) && indices->IsValid(i)) {
          const int32_t index = indices->Value(i);
          if (index < 0 || index >= texts->length()) {
            return core::Err(StorageError::invariant("overflow dictionary index out of range"));
          }
          int32_t& slot = slots[static_cast<size_t>(index)];
          if (slot < 0) {
            VELKOR_ASSIGN_OR_RETURN(slot, overflow.parse(texts->GetView(index)));
          }
          codes = overflow.codes(slot);
          if (overflow.complete(slot)) {  // the common case, without a result per row
            for (size_t p = 0; p < properties; ++p) out[p][r] = codes[p];
            continue;
          }
        }
        VELKOR_TRY(add_row(r, codes));
      }
    } else {
      const auto* texts = static_cast<const arrow::StringArray*>(chunk.get());
      for (int64_t i = 0; r < end; ++r, ++i) {
        const uint32_t* codes = nullptr;
        if (!dead(r) && texts->IsValid(i)) {
          VELKOR_ASSIGN_OR_RETURN(codes, overflow.by_text(texts->GetView(i)));
        }
        VELKOR_TRY(add_row(r, codes));
      }
    }
  }
  for (; r < n; ++r) VELKOR_TRY(add_row(r, nullptr));
  if (counted == n) part.code_counts = std::move(counts);
  return {};
}

// One row group's rows per value of each missing property, for a
// counts_only column; exact only when every row is live and the overflow
// came counted per dictionary index (no declared column is read: the
// build asks for this only without one). Else the table takes the full
// build, which answers every other case.
struct GroupCounts {
  bool exact = false;
  std::vector<ValueDictionary> dictionaries;  // per property
  std::vector<std::vector<uint64_t>> counts;  // per property, per code of its dictionary (0: no value)
};

void count_group(const NodeChunkColumns& group, std::span<const std::string> names, GroupCounts& out) {
  const arrow::StringArray* texts = group.overflow_dictionary.get();
  if (texts == nullptr || group.overflow_rows_per_index.size() != static_cast<size_t>(texts->length())) return;
  if (group.tombstone != nullptr && group.tombstone->true_count() != 0) return;
  const size_t properties = names.size();
  const size_t size = static_cast<size_t>(texts->length());
  out.dictionaries.resize(properties);
  out.counts.assign(properties, std::vector<uint64_t>(1, 0));
  OverflowCodes overflow(names, out.dictionaries);
  // Each text parsed once, in index order, the plain ones a block at a
  // time (as fill_group reads them); its rows go to its value's count.
  constexpr size_t kBlock = 512;
  std::vector<PlainOverflowValue> values(properties * std::min(size, kBlock));
  std::vector<uint8_t> plain(std::min(size, kBlock));
  const int32_t* offsets = texts->raw_value_offsets();
  const char* bytes = reinterpret_cast<const char*>(texts->raw_data());
  for (size_t block = 0; block < size; block += kBlock) {
    const size_t in_block = std::min(kBlock, size - block);
    scan_plain_overflows(std::span<const int32_t>(offsets + block, in_block + 1), bytes, names,
                         std::span<PlainOverflowValue>(values.data(), properties * in_block),
                         std::span<uint8_t>(plain.data(), in_block));
    for (size_t i = 0; i < in_block; ++i) {
      const size_t index = block + i;
      int32_t slot = 0;
      if (plain[i] != 0) {
        slot = overflow.add_plain(std::span(values).subspan(i * properties, properties));
      } else {
        // A text the parser refuses: the full build says what is wrong.
        StorageResult<int32_t> parsed = overflow.parse_in_full(texts->GetView(static_cast<int64_t>(index)));
        if (!parsed.ok()) return;
        slot = *parsed;
      }
      const uint32_t* codes = overflow.codes(slot);
      const uint64_t rows = group.overflow_rows_per_index[index];
      for (size_t p = 0; p < properties; ++p) {
        const uint32_t code = codes[p] == kNotInOverflow ? 0 : codes[p];
        std::vector<uint64_t>& count = out.counts[p];
        if (count.size() <= code) count.resize(code + 1, 0);
        count[code] += rows;
      }
    }
  }
  out.exact = true;
}

// The counts_only columns of exactly counted groups: their values joined
// in group order, each value's rows added up.
void join_counts(std::vector<GroupCounts>& groups, std::vector<NodeTableColumn>& columns) {
  for (size_t p = 0; p < columns.size(); ++p) {
    ValueDictionary joined;
    std::vector<uint64_t> counts(1, 0);
    for (GroupCounts& group : groups) {
      const std::vector<uint64_t>& local = group.counts[p];
      counts[0] += local[0];
      std::vector<core::PropertyValue>& values = group.dictionaries[p].values();
      for (size_t v = 0; v < values.size(); ++v) {
        const uint32_t code = joined.intern(std::move(values[v]));
        if (counts.size() <= code) counts.resize(code + 1, 0);
        counts[code] += v + 1 < local.size() ? local[v + 1] : 0;
      }
    }
    NodeTableColumn& column = columns[p];
    column.values = std::move(joined.values());
    counts.resize(column.values.size() + 1, 0);
    column.counts = std::move(counts);
    column.counts_only = true;
  }
}

// Joins the row groups' label lists and works out the per-table facts.
void finish_rows(NodeTableRows& rows, std::vector<GroupPart>& parts) {
  const GroupPart* first = nullptr;
  for (const GroupPart& part : parts) {
    rows.live_rows += part.live_rows;
    if (!part.any_live) continue;
    if (first == nullptr) first = &part;
    rows.uniform_labels = rows.uniform_labels && part.uniform_labels && part.label_ids == first->label_ids;
  }
  if (rows.with_ids) {
    for (size_t r = 1; r < rows.ids.size() && rows.ascending; ++r) rows.ascending = rows.ids[r - 1] < rows.ids[r];
  } else {
    rows.ascending = false;
  }
  if (rows.uniform_labels) {
    if (first != nullptr) rows.label_ids = first->label_ids;
    return;
  }
  rows.label_offsets.assign(1, 0);
  rows.label_offsets.reserve(rows.size() + 1);
  size_t row = 0;
  for (GroupPart& part : parts) {
    if (part.uniform_labels) {
      // The group's one list for each live row, none for a tombstone.
      for (size_t r = 0; r < part.rows; ++r, ++row) {
        if (rows.tombstones[row] == 0) rows.label_ids.insert(rows.label_ids.end(), part.label_ids.begin(), part.label_ids.end());
        rows.label_offsets.push_back(static_cast<uint32_t>(rows.label_ids.size()));
      }
    } else {
      const uint32_t base = static_cast<uint32_t>(rows.label_ids.size());
      rows.label_ids.insert(rows.label_ids.end(), part.label_ids.begin(), part.label_ids.end());
      for (size_t i = 1; i < part.label_offsets.size(); ++i) rows.label_offsets.push_back(base + part.label_offsets[i]);
      row += part.rows;
    }
    part.label_ids = {};
    part.label_offsets = {};
  }
}

// Joins the row groups' dictionaries of each property into the column's
// own, in group order, as the groups are filled: whichever thread fills a
// group merges every filled group from the first one not merged yet. A
// group merged by its own thread is renumbered (its codes, in place, and
// its per-code row counts) there and then; the groups merged on behalf of
// threads already done are renumbered after the read, in parallel
// (finish_pending), not one after another by the one thread that merged
// them. So the column numbers its values as a join in group order would.
class ColumnJoiner {
 public:
  ColumnJoiner(std::vector<NodeTableColumn>& columns, std::vector<GroupPart>& parts,
               std::span<const int64_t> first_rows, std::span<const int64_t> group_rows)
      : columns_(columns), parts_(parts), first_rows_(first_rows), group_rows_(group_rows),
        joined_(columns.size()), filled_(parts.size(), 0), renumber_(parts.size()), applied_(parts.size(), 0),
        counts_(parts.size()) {}

  // Group `g` is filled (its codes and dictionaries are final).
  void filled(size_t g) {
    if (columns_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      filled_[g] = 1;
      for (; next_ < filled_.size() && filled_[next_] != 0; ++next_) {
        std::vector<std::vector<uint32_t>>& renumber = renumber_[next_];
        renumber.resize(columns_.size());
        for (size_t p = 0; p < columns_.size(); ++p) {
          std::vector<core::PropertyValue>& local = parts_[next_].dictionaries[p].values();
          renumber[p].assign(local.size() + 1, 0);
          for (size_t v = 0; v < local.size(); ++v) renumber[p][v + 1] = joined_[p].intern(std::move(local[v]));
          parts_[next_].dictionaries[p] = {};
        }
      }
      if (g >= next_) return;  // an earlier group is still being filled
    }
    apply(g);
  }

  // After every group is filled: renumbers the groups no thread did, on
  // the scan's threads.
  void finish_pending(ScanThreads* threads) {
    if (columns_.empty()) return;
    std::vector<size_t> pending;
    for (size_t g = 0; g < applied_.size(); ++g) {
      if (applied_[g] == 0) pending.push_back(g);
    }
    run_scan_tasks(pending.size(), [] { return 0; }, [&](int, size_t i) { apply(pending[i]); }, threads);
  }

  // After every group is filled: the columns' values and per-code counts.
  void finish() {
    for (size_t p = 0; p < columns_.size(); ++p) {
      NodeTableColumn& column = columns_[p];
      column.values = std::move(joined_[p].values());
      column.counts.assign(column.values.size() + 1, 0);
      for (const auto& group : counts_) {
        for (size_t c = 0; c < group[p].size(); ++c) column.counts[c] += group[p][c];
      }
    }
  }

 private:
  // Renumbers one merged group's codes and counts into the column's numbering.
  void apply(size_t group) {
    applied_[group] = 1;
    const std::vector<std::vector<uint32_t>>& renumber = renumber_[group];
    counts_[group].resize(columns_.size());
    std::vector<std::vector<uint64_t>>& local_counts = parts_[group].code_counts;
    std::vector<std::vector<uint32_t>>& index_codes = parts_[group].index_codes;
    const int64_t rows = group_rows_[group];
    // Rows holding indices: the first property's codes last, as they
    // overwrite the indices the others read.
    const auto* indices = reinterpret_cast<const uint32_t*>(columns_[0].codes.data() + first_rows_[group]);
    for (size_t p = columns_.size(); p-- > 0;) {
      const std::vector<uint32_t>& to = renumber[p];
      std::vector<uint64_t>& count = counts_[group][p];
      count.assign(*std::max_element(to.begin(), to.end()) + 1, 0);
      uint32_t* codes = columns_[p].codes.data() + first_rows_[group];
      if (!index_codes.empty()) {
        for (size_t c = 0; c < local_counts[p].size() && c < to.size(); ++c) count[to[c]] += local_counts[p][c];
        std::vector<uint32_t>& code = index_codes[p];
        for (uint32_t& c : code) c = to[c];  // the column's code of each index
        write_codes_by_index(indices, rows, code.data(), codes);
        continue;
      }
      if (!local_counts.empty()) {
        // Counted while filled: renumber the counts, and the codes unless
        // the group numbers its values as the column does.
        for (size_t c = 0; c < local_counts[p].size() && c < to.size(); ++c) count[to[c]] += local_counts[p][c];
        bool same = true;
        for (size_t c = 0; c < to.size() && same; ++c) same = to[c] == c;
        if (!same) {
          for (int64_t r = 0; r < rows; ++r) codes[r] = to[codes[r]];
        }
        continue;
      }
      for (int64_t r = 0; r < rows; ++r) {
        codes[r] = to[codes[r]];
        ++count[codes[r]];
      }
    }
    local_counts = {};
    index_codes = {};
    renumber_[group] = {};
  }

  std::vector<NodeTableColumn>& columns_;
  std::vector<GroupPart>& parts_;
  std::span<const int64_t> first_rows_;
  std::span<const int64_t> group_rows_;
  std::mutex mutex_;
  std::vector<ValueDictionary> joined_;  // per property; guarded by mutex_
  std::vector<uint8_t> filled_;          // per group; guarded by mutex_
  size_t next_ = 0;                      // the first group not merged; guarded by mutex_
  // Per group, per property: the column's code of each of its codes; set
  // under mutex_ when merged, then read by the one thread that applies it.
  std::vector<std::vector<std::vector<uint32_t>>> renumber_;
  std::vector<uint8_t> applied_;  // per group; set by the thread applying it
  std::vector<std::vector<std::vector<uint64_t>>> counts_;  // per group, per property, per code
};

// The chunks a build reads: the engine columns, the declared columns of
// the missing properties, ids and LSNs only when asked; and where each
// missing property's declared column comes among them.
NodeChunkRequest request_for(const NodeTableSource& source, const Missing& missing, DeclaredColumns& declared) {
  NodeChunkRequest request;
  request.overflow = !missing.properties.empty();
  request.ids_and_lsns = missing.with_ids;
  request.tombstones_and_labels = !missing.sole_label;
  declared.slot.assign(missing.properties.size(), -1);
  declared.def.assign(missing.properties.size(), nullptr);
  for (size_t p = 0; p < missing.properties.size(); ++p) {
    for (const core::PropertyDefRepr& d : source.def().properties) {
      if (d.name != missing.properties[p]) continue;
      if (declared.slot[p] < 0) {
        declared.slot[p] = static_cast<int>(request.properties.size());
        request.properties.push_back(d.name);
      }
      declared.def[p] = &d;
    }
  }
  return request;
}

// Loads what a build reads the table through: the whole object through
// the byte cache, or, for a large table the cache does not hold, its
// footer alone (true), the chunks to come by ranged gets.
StorageResult<bool> load_for_scan(NodeTableSource& source) {
  const Snapshot& snapshot = source.snapshot();
  const SstDescriptor& table = source.table();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(table.path));
  const uint64_t threshold = std::min(snapshot.ranged_read_threshold(), kScanRangedReadBytes);
  if (table.size_bytes < threshold) {
    VELKOR_TRY(source.load());
    return false;
  }
  // The one lookup of the table's bytes counts as a hit or a miss, as a
  // point lookup's ranged read counts it.
  if (SharedBytes cached = snapshot.sst_cache() != nullptr ? snapshot.sst_cache()->lookup(path) : nullptr) {
    VELKOR_TRY(source.load(std::move(cached)));
    return false;
  }
  VELKOR_TRY(check_read_deadline());
  VELKOR_TRY(source.load_footer());
  return true;
}

// The file the row groups are read from: the fetched object, or over a
// table read by ranges the chunks `request` reads, each fetched by one
// ranged get on the thread that decodes its row group (a store is
// thread-safe).
StorageResult<std::shared_ptr<arrow::io::RandomAccessFile>> scan_file(NodeTableSource& source, bool by_ranges,
                                                                      const NodeChunkRequest& request) {
  if (!by_ranges) return std::shared_ptr<arrow::io::RandomAccessFile>(bytes_reader(source.bytes()));
  VELKOR_ASSIGN_OR_RETURN(std::vector<NodeChunkSpan> spans, node_chunk_spans(*source.metadata(), request));
  VELKOR_ASSIGN_OR_RETURN(std::string path, source.snapshot().sst_object_path(source.table().path));
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  std::vector<PendingRange> ranges;
  ranges.reserve(spans.size());
  for (const NodeChunkSpan& span : spans) ranges.push_back({span.start, span.end});
  auto fetch = [store = source.snapshot().view().ns.store, object = std::move(*parsed)](
                   uint64_t start, uint64_t end) -> StorageResult<std::shared_ptr<arrow::Buffer>> {
    auto bytes = store->get_range(object, start, end);
    if (!bytes.ok()) return core::Err(StorageError(std::move(bytes).error()));
    return arrow::Buffer::FromString(std::move(*bytes));
  };
  return std::shared_ptr<arrow::io::RandomAccessFile>(
      std::make_shared<FetchedRangesFile>(source.table().size_bytes, std::move(ranges), std::move(fetch)));
}

// A failed read's error: over ranges, the store's own for a failed get.
core::Err<StorageError> read_error(StorageResult<void>&& read, const arrow::io::RandomAccessFile& file, bool by_ranges) {
  if (by_ranges) {
    if (auto fetch_error = static_cast<const FetchedRangesFile&>(file).fetch_error()) {
      return core::Err(std::move(*fetch_error));
    }
  }
  return core::Err(std::move(read).error());
}

// The rows and counts_only columns of `missing`, the overflow indices
// counted as read and never kept; nullopt when a group cannot be counted
// so (see count_group).
StorageResult<std::optional<Built>> build_counts(NodeTableSource& source, const Missing& missing,
                                                 const DeclaredColumns& declared, const NodeChunkRequest& request,
                                                 const std::shared_ptr<arrow::io::RandomAccessFile>& file,
                                                 const std::shared_ptr<parquet::FileMetaData>& metadata, int64_t total,
                                                 bool by_ranges) {
  const int groups = metadata->num_row_groups();
  Built built;
  if (missing.rows) {
    built.rows.emplace();
    built.rows->with_ids = missing.with_ids;
    built.rows->tombstones.resize(static_cast<size_t>(total));
    if (missing.with_ids) {
      built.rows->ids.resize(static_cast<size_t>(total));
      built.rows->lsns.resize(static_cast<size_t>(total));
    }
  }
  NodeTableRows* rows = built.rows ? &*built.rows : nullptr;
  Missing rows_only = missing;  // fill_group then fills the rows alone
  rows_only.properties.clear();
  NodeChunkRequest read_request = request;
  read_request.count_overflow_indices = true;
  std::vector<GroupPart> parts(static_cast<size_t>(groups));
  std::vector<GroupCounts> counted(static_cast<size_t>(groups));
  std::vector<int64_t> first_rows;
  int64_t first = 0;
  for (int64_t group_rows : node_row_group_rows(*metadata)) {
    first_rows.push_back(first);
    first += group_rows;
  }
  std::atomic<bool> inexact{false};
  const std::optional<ReadClock::time_point> deadline = current_read_deadline();
  const std::atomic<bool>* cancelled = current_read_cancel();
  ScanThreads* threads = source.snapshot().sst_cache() ? &source.snapshot().sst_cache()->node_scans().threads() : nullptr;
  StorageResult<void> read = for_each_node_row_group(
      file, metadata, read_request, [&](int g, const NodeChunkColumns& group) -> StorageResult<void> {
        ReadDeadlineScope scope(deadline);
        ReadCancelScope cancel_scope(cancelled);
        VELKOR_TRY(check_read_deadline());
        if (inexact.load(std::memory_order_relaxed)) return {};
        const size_t at = static_cast<size_t>(g);
        VELKOR_TRY(fill_group(group, declared, rows_only, first_rows[at], rows, {}, parts[at]));
        count_group(group, missing.properties, counted[at]);
        if (!counted[at].exact) inexact = true;
        return {};
      },
      threads);
  if (!read.ok()) return read_error(std::move(read), *file, by_ranges);
  if (inexact.load()) return std::optional<Built>();
  if (rows != nullptr) finish_rows(*rows, parts);
  built.columns.resize(missing.properties.size());
  join_counts(counted, built.columns);
  return std::optional<Built>(std::move(built));
}

StorageResult<Built> build_missing(NodeTableSource& source, const Missing& missing) {
  VELKOR_ASSIGN_OR_RETURN(const bool by_ranges, load_for_scan(source));
  DeclaredColumns declared;
  const NodeChunkRequest request = request_for(source, missing, declared);
  VELKOR_ASSIGN_OR_RETURN(std::shared_ptr<arrow::io::RandomAccessFile> file, scan_file(source, by_ranges, request));
  std::shared_ptr<parquet::FileMetaData> metadata = source.metadata();
  if (!metadata) {
    VELKOR_ASSIGN_OR_RETURN(metadata, node_table_metadata(source.table().path, source.bytes()));
  }
  const std::vector<int64_t> group_rows = node_row_group_rows(*metadata);
  std::vector<int64_t> first_rows;
  int64_t total = 0;
  for (int64_t rows : group_rows) {
    first_rows.push_back(total);
    total += rows;
  }
  if (missing.sole_label && static_cast<uint64_t>(total) != source.table().row_count) {
    return core::Err(StorageError::corrupted(source.table().path, "node table has " + std::to_string(total) +
                                                                      " rows, its descriptor " +
                                                                      std::to_string(source.table().row_count)));
  }
  const bool declared_any = std::any_of(declared.slot.begin(), declared.slot.end(), [](int slot) { return slot >= 0; });
  if (missing.counts_only && !missing.properties.empty() && !declared_any) {
    VELKOR_ASSIGN_OR_RETURN(std::optional<Built> counted,
                            build_counts(source, missing, declared, request, file, metadata, total, by_ranges));
    if (counted) return std::move(*counted);
  }
  Built built;
  if (missing.rows) {
    built.rows.emplace();
    built.rows->with_ids = missing.with_ids;
    built.rows->tombstones.resize(static_cast<size_t>(total));  // each group sets its rows
    if (missing.with_ids) {
      built.rows->ids.resize(static_cast<size_t>(total));
      built.rows->lsns.resize(static_cast<size_t>(total));
    }
  }
  built.columns.resize(missing.properties.size());
  std::vector<uint32_t*> codes_of;
  for (NodeTableColumn& column : built.columns) {
    column.codes.resize(static_cast<size_t>(total));  // each group sets its rows
    codes_of.push_back(column.codes.data());
  }
  // Each group's overflow indices are decoded into its rows' codes of the
  // first property, which fill_group turns into codes in place, row by row.
  NodeChunkRequest read_request = request;
  if (!codes_of.empty()) {
    read_request.overflow_index_space = [&](int g) {
      return reinterpret_cast<int32_t*>(codes_of[0] + first_rows[static_cast<size_t>(g)]);
    };
  }
  std::vector<GroupPart> parts(group_rows.size());
  const std::optional<ReadClock::time_point> deadline = current_read_deadline();
  const std::atomic<bool>* cancelled = current_read_cancel();
  NodeTableRows* rows = built.rows ? &*built.rows : nullptr;
  ColumnJoiner joiner(built.columns, parts, first_rows, group_rows);
  ScanThreads* threads = source.snapshot().sst_cache() ? &source.snapshot().sst_cache()->node_scans().threads() : nullptr;
  StorageResult<void> read = for_each_node_row_group(
      file, metadata, read_request, [&](int g, const NodeChunkColumns& group) -> StorageResult<void> {
        ReadDeadlineScope scope(deadline);
        ReadCancelScope cancel_scope(cancelled);
        VELKOR_TRY(check_read_deadline());
        VELKOR_TRY(fill_group(group, declared, missing, first_rows[static_cast<size_t>(g)], rows, codes_of,
                              parts[static_cast<size_t>(g)]));
        joiner.filled(static_cast<size_t>(g));
        return {};
      },
      threads);
  // A failed ranged get stays the store's error, not the reader's text.
  if (!read.ok()) return read_error(std::move(read), *file, by_ranges);
  if (rows != nullptr) finish_rows(*rows, parts);
  joiner.finish_pending(threads);
  joiner.finish();
  return built;
}

uint64_t rows_weight(const NodeTableRows& rows) {
  return rows.size() * (1 + sizeof(uint32_t)) + rows.ids.size() * (sizeof(core::NodeId) + sizeof(uint64_t)) +
         rows.label_ids.size() * sizeof(uint32_t);
}

uint64_t column_weight(const NodeTableColumn& column) {
  uint64_t weight = column.codes.size() * sizeof(uint32_t) + column.counts.size() * sizeof(uint64_t);
  for (const core::PropertyValue& value : column.values) {
    weight += sizeof(core::PropertyValue) + 16;
    if (const auto* text = value.get_if<std::string>()) weight += text->size();
  }
  return weight;
}

// Whether the cache keeps the entry.
template <class T>
bool keep(SstCache* sst, DecodedCache<T>& (*kind)(NodeScanCache&), const std::string& key,
          const std::shared_ptr<const T>& entry, uint64_t weight) {
  if (sst == nullptr) return false;
  DecodedCache<T>& cache = kind(sst->node_scans_for_insert());
  if (!cache.fits(key.size() + weight)) return false;
  cache.insert(key, entry, weight);
  return true;
}

DecodedCache<NodeTableRows>& rows_cache(NodeScanCache& caches) { return caches.rows(); }
DecodedCache<NodeTableColumn>& columns_cache(NodeScanCache& caches) { return caches.columns(); }

}  // namespace

StorageResult<void> NodeTableSource::load(SharedBytes held) {
  if (loaded_) return {};
  if (held) {
    bytes_ = std::move(held);
  } else {
    VELKOR_ASSIGN_OR_RETURN(bytes_, snapshot_.fetch_object_cached(table_));
  }
  VELKOR_ASSIGN_OR_RETURN(def_, snapshot_.table_label_def(table_, bytes_));
  loaded_ = true;
  return {};
}

StorageResult<void> NodeTableSource::load_footer() {
  if (loaded_ || metadata_) return {};
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot_.sst_object_path(table_.path));
  SstCache* sst = snapshot_.sst_cache().get();
  std::shared_ptr<const parquet::FileMetaData> memo = sst != nullptr ? sst->node_reader_memo.get(path) : nullptr;
  auto parsed = ObjectPath::parse(path);
  if (!parsed.ok()) return core::Err(StorageError(std::move(parsed).error()));
  NodeTableRangeReader range{snapshot_.view().ns.store, *parsed, table_.size_bytes,
                             std::const_pointer_cast<parquet::FileMetaData>(memo)};
  std::shared_ptr<parquet::FileMetaData> metadata = range.metadata;
  if (!metadata) {
    auto fetched = fetch_node_sst_metadata(range);
    // A store failure stays one; a malformed footer is the reader's
    // invariant, which the scan reports as a damaged table.
    if (!fetched.ok()) return core::Err(std::move(fetched).error());
    metadata = std::move(fetched).value();
  }
  // Checked as a table fetched whole is checked, against the descriptor's
  // size, once per object: the memos hold only checked footers and the
  // definitions worked out from them (as the point lookup keeps them).
  std::shared_ptr<const core::LabelDef> written = sst != nullptr ? sst->written_label_memo.get(path) : nullptr;
  if (!written || !memo) {
    VELKOR_ASSIGN_OR_RETURN(auto file_schema, node_table_arrow_schema(*metadata));
    VELKOR_ASSIGN_OR_RETURN(core::LabelDef def,
                            written_label_def(*file_schema, label_def_or_empty(snapshot_.schema(), table_.scope)));
    if (!memo) {
      VELKOR_TRY(check_node_table(table_.path, table_, table_.size_bytes, *metadata, *file_schema, def.properties));
    }
    VELKOR_TRY(check_node_table_field_count(table_.path, *file_schema, def.properties));
    written = std::make_shared<const core::LabelDef>(std::move(def));
    if (sst != nullptr) sst->written_label_memo.insert(path, written);
  }
  def_ = *written;
  if (sst != nullptr && !memo) sst->node_reader_memo.insert(path, metadata);
  metadata_ = std::move(metadata);
  return {};
}

bool node_table_scan_cached(const Snapshot& snapshot, const SstDescriptor& table,
                            std::span<const std::string> properties) {
  SstCache* sst = snapshot.sst_cache().get();
  if (sst == nullptr) return false;
  auto path = snapshot.sst_object_path(table.path);
  if (!path.ok()) return false;
  if (!sst->node_scans().rows().get(path.value())) return false;
  for (const std::string& property : properties) {
    auto column = sst->node_scans().columns().get(path.value() + '#' + property);
    if (!column || column->counts_only) return false;
  }
  return true;
}

StorageResult<NodeTableScan> node_table_scan(NodeTableSource& source, bool with_ids,
                                             std::span<const std::string> properties, bool counts_suffice) {
  const Snapshot& snapshot = source.snapshot();
  SstCache* sst = snapshot.sst_cache().get();
  VELKOR_ASSIGN_OR_RETURN(std::string path, snapshot.sst_object_path(source.table().path));
  const std::string rows_key = path;
  const std::string bare_rows_key = path + "#without-ids";
  auto column_key = [&](const std::string& property) { return path + '#' + property; };

  NodeTableScan out;
  out.columns.resize(properties.size());
  Missing missing;
  // A column the cache could not keep is kept by the snapshot for the rest
  // of its statement: another scan of the same label in it (a step's
  // targets, the scanned nodes) does not build it again.
  auto held_key = [&](const std::string& property) { return "node-scan-column:" + column_key(property); };
  auto keep_column = [&](const std::string& property, const std::shared_ptr<const NodeTableColumn>& column) {
    if (!keep(sst, columns_cache, column_key(property), column, column_weight(*column))) {
      snapshot.derived_put(held_key(property), column);
    }
  };
  if (sst != nullptr) {
    out.rows = sst->node_scans().rows().get(rows_key);
    if (!out.rows && !with_ids) out.rows = sst->node_scans().rows().get(bare_rows_key);
    for (size_t p = 0; p < properties.size(); ++p) {
      out.columns[p] = sst->node_scans().columns().get(column_key(properties[p]));
      // A column of counts alone serves only a caller that reads no codes.
      if (out.columns[p] && out.columns[p]->counts_only && !counts_suffice) out.columns[p] = nullptr;
    }
  }
  for (size_t p = 0; p < properties.size(); ++p) {
    if (out.columns[p]) continue;
    out.columns[p] = std::static_pointer_cast<const NodeTableColumn>(snapshot.derived_get(held_key(properties[p])));
    if (out.columns[p] && out.columns[p]->counts_only && !counts_suffice) out.columns[p] = nullptr;
    if (out.columns[p]) core::profile::record("storage::node_table_scan.statement_column", 0);
  }
  missing.counts_only = counts_suffice;
  missing.rows = out.rows == nullptr;
  missing.with_ids = with_ids;
  if (missing.rows) missing.sole_label = sole_label_of_every_row(source.table());
  for (size_t p = 0; p < properties.size(); ++p) {
    if (!out.columns[p]) missing.properties.push_back(properties[p]);
  }
  // What the table's typed-columns side-car answers needs no overflow
  // object parsed; the rest is decoded from the table.
  if (!missing.properties.empty()) {
    std::vector<std::shared_ptr<const NodeTableColumn>> typed =
        typed_scan_columns(snapshot, source.table(), missing.properties, counts_suffice);
    std::vector<std::string> still_missing;
    for (size_t m = 0, p = 0; m < missing.properties.size(); ++m) {
      while (out.columns[p]) ++p;
      if (typed[m]) {
        keep_column(properties[p], typed[m]);
        out.columns[p] = std::move(typed[m]);
      } else {
        still_missing.push_back(std::move(missing.properties[m]));
      }
      ++p;
    }
    missing.properties = std::move(still_missing);
  }
  if (!missing.rows && missing.properties.empty()) return out;

  VELKOR_ASSIGN_OR_RETURN(Built built, build_missing(source, missing));
  if (built.rows) {
    auto rows = std::make_shared<const NodeTableRows>(std::move(*built.rows));
    keep(sst, rows_cache, with_ids ? rows_key : bare_rows_key, rows, rows_weight(*rows));
    out.rows = std::move(rows);
  }
  for (size_t p = 0, m = 0; p < properties.size(); ++p) {
    if (out.columns[p]) continue;
    auto column = std::make_shared<const NodeTableColumn>(std::move(built.columns[m++]));
    keep_column(properties[p], column);
    out.columns[p] = std::move(column);
  }
  return out;
}

}  // namespace velkor::storage
