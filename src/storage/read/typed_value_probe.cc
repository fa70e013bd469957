#include "storage/read/typed_value_probe.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/profile.h"
#include "storage/read/mem_seek_index.h"
#include "storage/read/snapshot.h"
#include "storage/read/sst_cache.h"
#include "storage/read/typed_scan_columns.h"
#include "storage/sst/equality_seek_index.h"
#include "storage/sst/typed_columns.h"

namespace velkor::storage {
namespace {

// The largest magnitude up to which every integer is exact as a double:
// within it an integral float keys as the integer (value_key).
constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}

// A cheap hash of a text from its length and first and last eight bytes,
// for the filter that turns most rows away before a map lookup: a pass
// over a million rows spends most of its time here.
inline __attribute__((always_inline)) uint64_t quick_text_hash(std::string_view text) {
  uint64_t head = 0;
  uint64_t tail = 0;
  const size_t n = text.size();
  if (n >= 8) {
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&tail, text.data() + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(&head, text.data(), n);
  }
  return (head * 0x9e3779b97f4a7c15ULL) ^ ((tail + n) * 0xc2b2ae3d27d4eb4fULL);
}

// What a float row or value is compared by: an integer where it holds one
// exactly (as value keys give integers and such floats one key), else its
// bits.
struct NumberKey {
  bool integral = false;
  uint64_t word = 0;  // the integer's two's complement, or the float's bits
};

NumberKey float_key(double f) {
  if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) <= kExactIntegerLimit) {
    return {true, static_cast<uint64_t>(static_cast<int64_t>(f))};
  }
  return {false, std::bit_cast<uint64_t>(f)};
}

// The wanted values, by what a row of each column kind is compared with,
// behind a bit filter each for texts and numbers.
class WantedValues {
 public:
  explicit WantedValues(std::span<const core::PropertyValue> values) {
    size_t bits = 64;
    while (bits < 64 * values.size() && bits < (size_t{1} << 20)) bits *= 2;
    shift_ = 64 - std::countr_zero(bits);
    text_filter_.assign(bits / 64, 0);
    number_filter_.assign(bits / 64, 0);
    for (uint32_t i = 0; i < values.size(); ++i) {
      const core::PropertyValue& value = values[i];
      if (const std::string* text = value.get_if<std::string>()) {
        texts_[*text].push_back(i);
        set(text_filter_, quick_text_hash(*text));
      } else if (const int64_t* integer = value.get_if<int64_t>()) {
        add_number({true, static_cast<uint64_t>(*integer)}, i);
      } else if (const double* real = value.get_if<double>()) {
        add_number(float_key(*real), i);
      } else if (const bool* flag = value.get_if<bool>()) {
        flags_[*flag ? 1 : 0].push_back(i);
      }
    }
  }

  // Each wanted value's index that a row holding `text` matches, to `out`.
  template <class Out>
  void match_text(std::string_view text, Out&& out) const {
    if (texts_.empty() || !test(text_filter_, quick_text_hash(text))) return;
    if (auto found = texts_.find(text); found != texts_.end()) {
      for (uint32_t i : found->second) out(i);
    }
  }
  template <class Out>
  void match_number(NumberKey key, Out&& out) const {
    if (numbers_.empty() || !test(number_filter_, number_hash(key))) return;
    if (auto found = numbers_.find(number_slot(key)); found != numbers_.end()) {
      for (uint32_t i : found->second) out(i);
    }
  }
  template <class Out>
  void match_flag(bool flag, Out&& out) const {
    for (uint32_t i : flags_[flag ? 1 : 0]) out(i);
  }
  // Whether a row of `kind` can match anything.
  bool wants(core::PropertyValue::Kind kind) const {
    using K = core::PropertyValue::Kind;
    switch (kind) {
      case K::kStr: return !texts_.empty();
      case K::kI64:
      case K::kF64: return !numbers_.empty();
      case K::kBool: return !flags_[0].empty() || !flags_[1].empty();
      default: return false;
    }
  }

 private:
  // Integers and other floats in one map: an integer's slot is its word,
  // a float's its bits with the lowest bit of a second word set apart.
  using Slot = std::pair<uint64_t, bool>;
  struct SlotHash {
    size_t operator()(const Slot& slot) const { return mix(slot.first ^ (slot.second ? 0x9e3779b97f4a7c15ULL : 0)); }
  };
  static Slot number_slot(NumberKey key) { return {key.word, key.integral}; }
  static uint64_t number_hash(NumberKey key) { return SlotHash{}(number_slot(key)); }

  void add_number(NumberKey key, uint32_t i) {
    numbers_[number_slot(key)].push_back(i);
    set(number_filter_, number_hash(key));
  }
  void set(std::vector<uint64_t>& filter, uint64_t hash) const {
    const uint64_t bit = (hash * 0x9e3779b97f4a7c15ULL) >> shift_;
    filter[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool test(const std::vector<uint64_t>& filter, uint64_t hash) const {
    const uint64_t bit = (hash * 0x9e3779b97f4a7c15ULL) >> shift_;
    return ((filter[bit / 64] >> (bit % 64)) & 1) != 0;
  }

  int shift_ = 58;
  std::vector<uint64_t> text_filter_;
  std::vector<uint64_t> number_filter_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> texts_;
  std::unordered_map<Slot, std::vector<uint32_t>, SlotHash> numbers_;
  std::vector<uint32_t> flags_[2];
};

// A row of a plain chunk (a dictionary's entry included) matched against
// the wanted values.
template <class Out>
void match_row(const WantedValues& wanted, core::PropertyValue::Kind kind, const TypedChunkView& view, uint32_t row,
               Out&& out) {
  using K = core::PropertyValue::Kind;
  if (!view.holds(row)) return;
  switch (kind) {
    case K::kStr: wanted.match_text(view.text(row), out); return;
    case K::kI64: wanted.match_number({true, view.word(row)}, out); return;
    case K::kF64: wanted.match_number(float_key(std::bit_cast<double>(view.word(row))), out); return;
    case K::kBool: wanted.match_flag(view.flag(row), out); return;
    default: return;
  }
}

// A table row holding a wanted value.
struct RowMatch {
  uint32_t row = 0;
  uint32_t value = 0;
};

// The rows of one table's column that hold a wanted value; none when the
// side-car gives no answer.
std::optional<std::vector<RowMatch>> table_matches(const Snapshot& snapshot, const SstDescriptor& table,
                                                   const std::string& property, const WantedValues& wanted) {
  core::PropertyValue::Kind kind = core::PropertyValue::Kind::kNull;
  uint8_t code_width = 0;
  // Coded: per code (1 + the dictionary's index) the values its entry matches.
  std::vector<std::vector<uint32_t>> code_matches;
  std::vector<std::vector<RowMatch>> per_chunk;
  std::vector<TypedColumnChunk> chunks;
  const TypedColumnWalk walk = walk_typed_column(
      snapshot, table, property,
      [&](const TypedColumnEntry& entry, std::string_view dictionary) {
        kind = entry.kind;
        code_width = entry.code_width;
        chunks = entry.chunks;
        per_chunk.resize(entry.chunks.size());
        if (code_width == 0) return;
        code_matches.resize(size_t{entry.dictionary.rows} + 1);
        const TypedChunkView view = typed_chunk_view(kind, entry.dictionary, dictionary);
        for (uint32_t r = 0; r < entry.dictionary.rows; ++r) {
          match_row(wanted, kind, view, r, [&](uint32_t i) { code_matches[r + 1].push_back(i); });
        }
      },
      [&](size_t c, uint64_t first_row, std::string_view bytes) {
        const TypedColumnChunk& chunk = chunks[c];
        std::vector<RowMatch>& out = per_chunk[c];
        auto add = [&](uint32_t r) {
          return [&out, r, first_row](uint32_t i) { out.push_back({static_cast<uint32_t>(first_row + r), i}); };
        };
        if (code_width != 0) {
          for (uint32_t r = 0; r < chunk.rows; ++r) {
            const uint32_t code = typed_chunk_code(code_width, bytes, r);
            for (uint32_t i : code_matches[code]) add(r)(i);
          }
          return;
        }
        if (!wanted.wants(kind)) return;
        const TypedChunkView view = typed_chunk_view(kind, chunk, bytes);
        for (uint32_t r = 0; r < chunk.rows; ++r) match_row(wanted, kind, view, r, add(r));
      });
  if (walk == TypedColumnWalk::kNoAnswer) return std::nullopt;
  std::vector<RowMatch> out;
  for (std::vector<RowMatch>& chunk : per_chunk) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace

std::vector<core::PropertyValue> stored_forms(const core::PropertyValue& value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  std::vector<core::PropertyValue> forms{value};
  if (const int64_t* i = value.get_if<int64_t>()) {
    const double d = static_cast<double>(*i);
    if (d < kTwoTo63 && static_cast<int64_t>(d) == *i) forms.emplace_back(d);
  } else if (const double* f = value.get_if<double>()) {
    if (std::trunc(*f) == *f && *f >= -kTwoTo63 && *f < kTwoTo63) forms.emplace_back(static_cast<int64_t>(*f));
  }
  return forms;
}

StorageResult<std::optional<ProbedIds>> probe_typed_values(const Snapshot& snapshot, std::string_view label,
                                                           std::string_view property,
                                                           std::span<const core::PropertyValue> values) {
  using Answer = std::optional<ProbedIds>;
  const ReadView& view = snapshot.view();
  const std::vector<size_t> tables = snapshot.all_node_sst_positions();
  if (view.staged_overlay || !snapshot.sst_cache() || tables.empty()) return Answer();
  const std::string name(property);
  const WantedValues wanted(values);
  ProbedIds out(values.size());
  // A label the committed dictionary lacks is on no table row.
  if (snapshot.label_dict().lookup(label)) {
    for (size_t position : tables) {
      const SstDescriptor& table = snapshot.ssts()[position];
      std::optional<std::vector<RowMatch>> matches = table_matches(snapshot, table, name, wanted);
      if (!matches) return Answer();
      if (matches->empty()) continue;
      std::vector<uint32_t> rows;
      rows.reserve(matches->size());
      for (const RowMatch& match : *matches) rows.push_back(match.row);
      std::optional<std::vector<core::NodeId>> ids = typed_scan_ids(snapshot, table, rows);
      if (!ids || ids->size() != rows.size()) return Answer();
      for (size_t k = 0; k < rows.size(); ++k) out[(*matches)[k].value].push_back((*ids)[k]);
    }
  }
  if (view.memtable) {
    VELKOR_ASSIGN_OR_RETURN(
        std::shared_ptr<const MemSeekIndex> index,
        snapshot.sst_cache()->mem_seek_indexes.get(view.memtable, snapshot.label_dict(), label, property));
    for (size_t i = 0; i < values.size(); ++i) {
      for (const core::PropertyValue& form : stored_forms(values[i])) {
        std::optional<std::string> key = seek_key(0, form);
        if (!key) continue;
        for (const core::NodeId& id : index->find(*key)) out[i].push_back(id);
      }
    }
  }
  for (std::vector<core::NodeId>& ids : out) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  core::profile::record("typed_value_probe.probed", 0);
  return Answer(std::move(out));
}

}  // namespace velkor::storage
