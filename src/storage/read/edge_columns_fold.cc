// fold_memory_edges: the tables' merge of an edge type with the memtable's
// newer versions laid over it (edge_columns_fold.h).
#include "storage/read/edge_columns_fold.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace velkor::storage {
namespace {

// Lays memtable edge versions over a base held as sorted keys, offsets and partners, in one
// forward pass. The versions are first sorted and cut to one per key and partner; the pass then
// writes the merged ends and notes, as a list of segments in output order, where each run of edges
// came from. Every property column is built by replaying that list, so the values line up with the
// ends without a second merge. The base's keys, and the partners within each key, must already
// ascend, because both are found by binary search.
constexpr uint32_t kFromBase = std::numeric_limits<uint32_t>::max();

// A run of output edges: `length` of the base's from `from`, or one
// memtable version (`row`).
struct Segment {
  // An index into the base's edges; a memtable segment leaves it at 0 and does not use it.
  uint64_t from = 0;
  // The lengths of all segments add up to the output's edge count, and the columns are filled on
  // that basis.
  uint64_t length = 1;
  // Picks the row of memtable values, or marks a base run; no memtable version may therefore carry
  // the marker's number as its row.
  uint32_t row = kFromBase;
};

// The ends of the fold, and where each run of edges came from.
struct FoldedEnds {
  EdgeTypeColumns out;
  std::vector<Segment> segments;
};

// Needs the winners sorted by key, then partner, with one per pair. Example: a base key has
// partners 2, 5, 9, and the memtable deletes 5 and adds 7. The output is 2, 7, 9, with three
// segments: one base edge from 0, the memtable row, and one base edge from 2.
FoldedEnds fold_ends(const EdgeColumnsBase& base, const std::vector<MemoryEdgeVersion>& winners) {
  FoldedEnds folded;
  EdgeTypeColumns& out = folded.out;
  std::vector<Segment>& segments = folded.segments;
  // Upper bounds: replaced and deleted edges make the result smaller.
  out.keys.reserve(base.keys.size() + winners.size());
  out.offsets.reserve(base.keys.size() + winners.size() + 1);
  out.partners.reserve(base.partners.size() + winners.size());
  auto copy_partners = [&](uint64_t from, uint64_t to) {
    // An empty run leaves no segment, so every segment covers at least one edge.
    if (to <= from) return;
    out.partners.insert(out.partners.end(), base.partners.begin() + static_cast<ptrdiff_t>(from),
                        base.partners.begin() + static_cast<ptrdiff_t>(to));
    segments.push_back(Segment{from, to - from, kFromBase});
  };
  // Whole base keys [from, to), their offsets shifted to the output's.
  auto copy_keys = [&](size_t from, size_t to) {
    // Returns before reading an offset, so index `from` is always a real key below.
    if (to <= from) return;
    const uint64_t first = base.offsets[from];
    const uint64_t at = out.partners.size();
    out.keys.insert(out.keys.end(), base.keys.begin() + static_cast<ptrdiff_t>(from),
                    base.keys.begin() + static_cast<ptrdiff_t>(to));
    // With base offsets 10 and 13 and 8 partners already written, the keys start at 8 and 11. Only
    // starts are pushed; the next key's start, or the final offset, closes each range.
    for (size_t k = from; k < to; ++k) out.offsets.push_back(base.offsets[k] - first + at);
    copy_partners(first, base.offsets[to]);
  };
  size_t bk = 0;
  size_t m = 0;
  const size_t base_keys = base.keys.size();
  while (m < winners.size()) {
    const core::NodeId key = winners[m].key;
    // The search starts at bk because the winners' keys ascend. Keys skipped over have no memtable
    // version and are copied whole.
    const size_t next = static_cast<size_t>(
        std::lower_bound(base.keys.begin() + static_cast<ptrdiff_t>(bk), base.keys.end(), key) - base.keys.begin());
    copy_keys(bk, next);
    bk = next;
    const bool in_base = bk < base_keys && base.keys[bk] == key;
    // For a key the base lacks, both bounds are 0, so the copies below find an empty range and
    // only memtable edges are written.
    uint64_t e = in_base ? base.offsets[bk] : 0;
    const uint64_t end = in_base ? base.offsets[bk + 1] : 0;
    const uint64_t key_start = out.partners.size();
    for (; m < winners.size() && winners[m].key == key; ++m) {
      const MemoryEdgeVersion& v = winners[m];
      const uint64_t before = static_cast<uint64_t>(
          std::lower_bound(base.partners.begin() + static_cast<ptrdiff_t>(e),
                           base.partners.begin() + static_cast<ptrdiff_t>(end), v.partner) -
          base.partners.begin());
      copy_partners(e, before);
      e = before;
      // Skips the base's edge for a deletion too, and that is what removes it from the output.
      if (e < end && base.partners[e] == v.partner) ++e;  // the memtable's version replaces it
      if (v.live) {
        out.partners.push_back(v.partner);
        segments.push_back(Segment{0, 1, v.row});
      }
    }
    copy_partners(e, end);
    // A key whose edges were all deleted gets no entry.
    if (out.partners.size() > key_start) {
      out.keys.push_back(key);
      out.offsets.push_back(key_start);
    }
    // The key was merged above; without this step the next copy would write it a second time.
    if (in_base) ++bk;
  }
  copy_keys(bk, base_keys);
  // The closing offset, so that the last key's range has an end: there is one offset more than
  // keys.
  out.offsets.push_back(out.partners.size());
  out.edge_count = out.partners.size();
  return folded;
}

enum class ValueKind : uint8_t { kNull, kInt, kFloat, kOther };

ValueKind kind_of(const core::PropertyValue& value) {
  if (value.is_null()) return ValueKind::kNull;
  if (value.get_if<int64_t>() != nullptr) return ValueKind::kInt;
  if (value.get_if<double>() != nullptr) return ValueKind::kFloat;
  return ValueKind::kOther;
}

// The kinds of the values the output holds: a full merge types its column
// by them, whatever the base's column held in the runs left out.
struct Kinds {
  bool ints = false;
  bool floats = false;
  bool others = false;
  void add(ValueKind kind) {
    ints = ints || kind == ValueKind::kInt;
    floats = floats || kind == ValueKind::kFloat;
    others = others || kind == ValueKind::kOther;
  }
};

// Index p is the property's place in each memtable row's values; a null base means that the tables
// have no such column.
Kinds kinds_of(const EdgeColumn* base, const std::vector<Segment>& segments,
               const std::vector<std::vector<core::PropertyValue>>& values, size_t p) {
  const EdgeColumnKind base_kind = base != nullptr ? base->kind : EdgeColumnKind::kAbsent;
  Kinds kinds;
  for (const Segment& s : segments) {
    if (s.row != kFromBase) {
      kinds.add(kind_of(values[s.row][p]));
    } else if (base_kind == EdgeColumnKind::kValues) {
      for (uint64_t i = s.from; i < s.from + s.length; ++i) kinds.add(kind_of(base->values[i]));
    } else if (base_kind != EdgeColumnKind::kAbsent) {
      const uint8_t* present = base->typed->present.data() + s.from;
      // One present value is enough to settle the kind, so the search stops at the first. A run of
      // nulls adds none.
      if (std::memchr(present, 1, s.length) != nullptr) {
        kinds.add(base_kind == EdgeColumnKind::kFloats ? ValueKind::kFloat : ValueKind::kInt);
      }
    }
  }
  return kinds;
}

// Puts `value` (a number or nothing) at `at` of a typed array.
void put_number(TypedScanArray& array, uint64_t at, const core::PropertyValue& value) {
  // Cleared first, so a null ends up marked absent.
  array.present[at] = 0;
  if (const auto* n = value.get_if<int64_t>()) {
    array.present[at] = 1;
    array.words[at] = static_cast<uint64_t>(*n);
  } else if (const auto* d = value.get_if<double>()) {
    array.present[at] = 1;
    // Keeps the double's bit pattern in the 64-bit word; the array's floats flag tells how to read
    // it.
    std::memcpy(&array.words[at], d, sizeof(double));
  }
}

EdgeColumn fold_column(const std::string& name, const EdgeColumn* base, const std::vector<Segment>& segments,
                       uint64_t size, std::vector<std::vector<core::PropertyValue>>& values, size_t p) {
  const EdgeColumnKind base_kind = base != nullptr ? base->kind : EdgeColumnKind::kAbsent;
  const Kinds kinds = kinds_of(base, segments, values, p);
  EdgeColumn column;
  column.name = name;
  if (!kinds.ints && !kinds.floats && !kinds.others) return column;
  if (kinds.others || (kinds.ints && kinds.floats)) {
    column.kind = EdgeColumnKind::kValues;
    column.values.reserve(size);
    for (const Segment& s : segments) {
      if (s.row != kFromBase) {
        // Moves the value out of the caller's rows, which is why the kinds are worked out first.
        column.values.push_back(std::move(values[s.row][p]));
      } else if (base_kind == EdgeColumnKind::kValues) {
        column.values.insert(column.values.end(), base->values.begin() + static_cast<ptrdiff_t>(s.from),
                             base->values.begin() + static_cast<ptrdiff_t>(s.from + s.length));
      } else {
        for (uint64_t i = s.from; i < s.from + s.length; ++i) {
          column.values.push_back(base_kind == EdgeColumnKind::kAbsent ? core::PropertyValue() : base->value_at(i));
        }
      }
    }
    return column;
  }
  auto array = std::make_shared<TypedScanArray>();
  array->floats = kinds.floats;
  // Resizing zeroes the words, so an absent memtable value leaves 0 there.
  array->words.resize(size);
  array->present.resize(size);
  uint64_t at = 0;
  for (const Segment& s : segments) {
    if (s.row != kFromBase) {
      put_number(*array, at, values[s.row][p]);
    } else if (base_kind == EdgeColumnKind::kAbsent) {
      std::memset(array->present.data() + at, 0, s.length);
    } else if (base_kind == EdgeColumnKind::kValues) {
      for (uint64_t i = 0; i < s.length; ++i) put_number(*array, at + i, base->values[s.from + i]);
    } else {
      // Words are copied without conversion. A base of the other number kind gets here only with
      // runs that hold no present value, since one would have made the column mixed.
      std::memcpy(array->words.data() + at, base->typed->words.data() + s.from, s.length * sizeof(uint64_t));
      std::memcpy(array->present.data() + at, base->typed->present.data() + s.from, s.length);
    }
    at += s.length;
  }
  column.kind = kinds.floats ? EdgeColumnKind::kFloats : EdgeColumnKind::kInts;
  column.typed = std::move(array);
  return column;
}

}  // namespace

// Consumes `values`, indexed by a version's row and then by property. The base's columns must
// stand in the same order as `properties`.
EdgeTypeColumns fold_memory_edges(const EdgeColumnsBase& base, std::vector<MemoryEdgeVersion> memory,
                                  std::vector<std::vector<core::PropertyValue>>& values,
                                  std::span<const std::string> properties, EdgeDirection direction) {
  // Per pair the newest version; equal LSNs keep the one met first.
  std::sort(memory.begin(), memory.end(), [](const MemoryEdgeVersion& a, const MemoryEdgeVersion& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.partner != b.partner) return a.partner < b.partner;
    // The highest LSN sorts first within a pair, so the removal of duplicates keeps it: of
    // versions 7 and 9, version 9 stays.
    if (a.lsn != b.lsn) return a.lsn > b.lsn;
    return a.row < b.row;
  });
  memory.erase(std::unique(memory.begin(), memory.end(),
                           [](const MemoryEdgeVersion& a, const MemoryEdgeVersion& b) {
                             // A deletion that wins stays in the list, as the merge needs it to
                             // drop the base's edge.
                             return a.key == b.key && a.partner == b.partner;
                           }),
               memory.end());
  FoldedEnds folded = fold_ends(base, memory);
  EdgeTypeColumns out = std::move(folded.out);
  out.direction = direction;
  out.ends = true;
  for (size_t p = 0; p < properties.size(); ++p) {
    // A property beyond the base's columns counts as absent there and takes its values from the
    // memtable alone.
    const EdgeColumn* column = p < base.columns.size() ? base.columns[p] : nullptr;
    out.columns.push_back(fold_column(properties[p], column, folded.segments, out.edge_count, values, p));
  }
  return out;
}

}  // namespace velkor::storage
