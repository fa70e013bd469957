// Text tests over a side-car's chunks (text_test_walk.h).
#include "storage/read/text_test_walk.h"

#include <algorithm>

#include "storage/read/typed_scan_columns.h"
#include "storage/sst/typed_columns.h"

namespace velkor::storage {

// The first callback sizes the result and settles the dictionary's verdicts; the second fills in
// one chunk's rows per call. A walk that fails midway may leave verdicts partly filled, so they
// are returned only after kWalked.
std::optional<std::vector<uint8_t>> text_test_walk(const Snapshot& snapshot, const SstDescriptor& table,
                                                   const ColumnTest& test) {
  using Kind = core::PropertyValue::Kind;
  std::vector<uint8_t> verdicts;
  std::vector<uint8_t> by_code;  // a coded column's: per code (0: no value)
  std::vector<TypedColumnChunk> chunks;
  Kind kind = Kind::kNull;
  uint8_t code_width = 0;
  const TypedColumnWalk walk = walk_typed_column(
      snapshot, table, test.property(),
      [&](const TypedColumnEntry& entry, std::string_view dictionary) {
        kind = entry.kind;
        code_width = entry.code_width;
        chunks = entry.chunks;
        size_t rows = 0;
        for (const TypedColumnChunk& chunk : chunks) rows += chunk.rows;
        // Sized here because walk_typed_column runs this callback before any chunk is visited: the
        // scan threads then write separate row ranges of a vector that no longer moves.
        verdicts.assign(rows, 0);
        if (code_width == 0 || kind != Kind::kStr) return;
        by_code.assign(size_t{entry.dictionary.rows} + 1, 0);
        const TypedChunkView view = typed_chunk_view(kind, entry.dictionary, dictionary);
        for (uint32_t r = 0; r < entry.dictionary.rows; ++r) {
          // Codes start at 1, one above the dictionary row. With entries "ann" and "bob" and a
          // test that only "bob" passes, by_code is {0, 0, 1}, and a row of code 2 gets 1.
          by_code[r + 1] = view.holds(r) && test.text(view.text(r)) ? 1 : 0;
        }
      },
      [&](size_t c, uint64_t first_row, std::string_view bytes) {
        // No other kind of value is a text: its rows stay 0.
        if (kind != Kind::kStr) return;
        const TypedColumnChunk& chunk = chunks[c];
        uint8_t* out = verdicts.data() + first_row;
        if (code_width != 0) {
          for (uint32_t r = 0; r < chunk.rows; ++r) {
            const uint32_t code = typed_chunk_code(code_width, bytes, r);
            // A code beyond the dictionary counts as not passing instead of reading past by_code.
            out[r] = code < by_code.size() ? by_code[code] : 0;
          }
          return;
        }
        const TypedChunkView view = typed_chunk_view(kind, chunk, bytes);
        for (uint32_t r = 0; r < chunk.rows; ++r) out[r] = view.holds(r) && test.text(view.text(r)) ? 1 : 0;
      });
  switch (walk) {
    case TypedColumnWalk::kNoAnswer: return std::nullopt;
    case TypedColumnWalk::kNoRows: return std::vector<uint8_t>();
    case TypedColumnWalk::kWalked: break;
  }
  return verdicts;
}

}  // namespace velkor::storage
