// A byte-flip sweep over node tables and their equality side-car, read
// through a fresh snapshot each time: every flip must give the undamaged
// answers or an error naming the damaged object; never another answer, and
// never a crash (this test also runs under ASan). The page decoders are
// also fed every flipped chunk directly.
//
// The default run flips every byte of a small table and of its side-car,
// and a fixed-seed sample of the page-header bits of a table of several
// pages per column; VELKOR_LONG_SWEEP=1 flips every header bit.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "core/value_debug.h"
#include "storage/flush/sidecar_index.h"
#include "storage/sst/byte_coding.h"
#include "storage/read/read_test_support.h"
#include "storage/sst/decoded_chunk_pages.h"
#include "storage/sst/dictionary_indices.h"
#include "storage/sst/single_page_decode.h"
#include "storage/sst/table_validation.h"

namespace velkor::storage {
namespace {

using testing::NodeVersion;
using testing::nid;
using testing::props;
using K = core::DataType::Kind;

// Damages one byte of a stored object, repeats a fixed set of reads and compares their answers, as
// text, with those taken before the damage. Table builds the node table, its side-car and the ids
// to probe; flip_and_read stores the damaged copy, sorts the outcome into a Tally and puts the
// original bytes back. The header sweeps get their offsets by walking the pages that the Parquet
// metadata points to. The last test leaves the snapshot out and hands damaged column chunks to the
// page decoders.
bool long_sweep() {
  const char* value = std::getenv("VELKOR_LONG_SWEEP");
  return value != nullptr && std::string(value) == "1";
}

// Covers id, labels, properties and LSN, so that a change in one of them makes the text differ.
std::string render(const NodeRecord& r) {
  std::ostringstream out;
  out << core::format_node_id(r.id) << " [";
  for (const std::string& l : r.labels) out << l << ",";
  out << "] {";
  for (const auto& [k, v] : r.properties) out << k << "=" << core::property_value_debug(v) << ",";
  out << "} " << r.lsn;
  return out.str();
}

// Everything the probes read, as text; an error as "error: <message>".
struct Answers {
  // Keyed by probe name, such as "seek Paris" or "batch 3". After an error it holds just the
  // probes answered before it.
  std::map<std::string, std::string> by_probe;
  // Empty when every probe was answered; the first failing probe sets it and ends the read.
  std::string error;
};

// One node table with a hand-made equality side-car on city, and the reads to run against both.
struct Table {
  testing::ReadFixture fx;
  SstDescriptor* descriptor = nullptr;
  std::vector<core::NodeId> probes;
  bool ranged = false;  // read by ranges, as a large table is, instead of whole

  // Row i gets id 2i and LSN 10+i, which leaves the odd ids free for absent probes. Every third
  // row is also an Admin, and even rows carry a note that the label does not declare, so that
  // damage can also strike second labels and undeclared properties.
  explicit Table(uint64_t rows) {
    core::PropertyDefRepr city{"city", core::DataType::of(K::kUtf8), true, false, true};
    core::PropertyDefRepr k{"k", core::DataType::of(K::kInt64), true};
    fx.schema().labels["Person"] = core::LabelDef{"Person", {city, k}};
    const char* cities[] = {"Paris", "Oslo", "Lima"};
    std::vector<NodeVersion> versions;
    std::map<std::string, std::vector<core::NodeId>> by_city;
    for (uint64_t i = 1; i <= rows; ++i) {
      std::vector<std::string> labels = {"Person"};
      if (i % 3 == 0) labels.push_back("Admin");
      core::PropertyMap p = props({{"city", cities[i % 3]}, {"k", int64_t(i)}});
      if (i % 2 == 0) p["note"] = core::PropertyValue(std::string("n") + std::to_string(i % 7));
      versions.push_back(NodeVersion{nid(2 * i), 10 + i, labels, p});
      // Ids are appended in ascending order, as i only grows.
      by_city[cities[i % 3]].push_back(nid(2 * i));
    }
    descriptor = &fx.add_node_table("Person", std::move(versions));
    std::string bytes = encode_equality_property_index(by_city);
    const std::string side = "sst/level0/" + core::format_node_id(descriptor->id) + "-nodes-.eqidx_city.bin";
    (void)fx.store()->put(object_path(fx.ns().location, {side}), bytes);
    // The entry must describe exactly the bytes stored above: their size, the number of distinct
    // cities and their hash. It is filled once from the undamaged bytes and not updated by the
    // sweep, so a flipped side-car no longer matches it.
    descriptor->equality_property_indices.push_back(
        {"city", side, bytes.size(), by_city.size(), xxh3_64(bytes)});
    // First, second, middle and last row: with 12 rows these are rows 1, 2, 6 and 12, thus ids 2,
    // 4, 12 and 24.
    for (uint64_t i : {uint64_t{1}, uint64_t{2}, rows / 2, rows}) probes.push_back(nid(2 * i));
    // With 12 rows this is id 9, between the stored 8 and 10. Damage must not make it appear.
    probes.push_back(nid(2 * (rows / 3) + 1));  // absent, inside the key range
  }

  // Runs the probes in a fixed order and stops at the first error. Each call takes a new set of
  // caches; with caches kept from an earlier read, undamaged bytes could answer and hide the flip.
  Answers read() const {
    Answers out;
    auto fail = [&](const StorageError& e) {
      out.error = e.message();
      return out;
    };
    auto snap = fx.snapshot(testing::all_caches());
    // Must come before the first probe, so that all of them take the ranged path.
    if (ranged) snap->TEST_set_ranged_read_threshold(1);
    for (const core::NodeId& id : probes) {
      auto r = snap->lookup_node("Person", id);
      if (!r.ok()) return fail(r.error());
      out.by_probe["lookup " + core::format_node_id(id)] = *r ? render(**r) : "none";
    }
    // The same ids again through the batch path, one slot per probe, so the absent id must give
    // "none" here too.
    auto batch = snap->batch_lookup_nodes("Person", probes);
    if (!batch.ok()) return fail(batch.error());
    for (size_t i = 0; i < batch->size(); ++i) {
      out.by_probe["batch " + std::to_string(i)] = (*batch)[i] ? render(*(*batch)[i]) : "none";
    }
    // The lookups the side-car is there for. Records are joined in the order returned, so a
    // changed order counts as a changed answer.
    for (const char* city : {"Paris", "Oslo", "Lima"}) {
      auto seek = snap->lookup_nodes_by_property("Person", "city", city);
      if (!seek.ok()) return fail(seek.error());
      std::string text;
      for (const NodeRecord& r : *seek) text += render(r) + "\n";
      out.by_probe[std::string("seek ") + city] = text;
    }
    // Admin is only a second label on rows of the Person table, so its scan depends on the stored
    // label lists.
    for (const char* label : {"Person", "Admin"}) {
      auto scan = snap->scan_label_nodes(label, std::nullopt, {});
      if (!scan.ok()) return fail(scan.error());
      std::string text;
      for (const NodeRecord& r : *scan) text += render(r) + "\n";
      out.by_probe[std::string("scan ") + label] = text;
    }
    return out;
  }
};

// An error that fails to name its object counts both as an error and as wrong, so the three
// outcome counts can add up to more than the cases.
struct Tally {
  int cases = 0, same = 0, errors = 0, wrong = 0;
  std::vector<std::string> wrong_cases;
};

// Flips `mask` into byte `offset` of `object`, reads, and restores it.
void flip_and_read(Table& t, const std::string& object, const std::string& pristine, const Answers& expected,
                   size_t offset, uint8_t mask, Tally& tally) {
  ObjectPath path = object_path(t.fx.ns().location, {object});
  std::string damaged = pristine;
  // XOR with a mask that is not zero always changes the byte: 0x50 with mask 0x01 becomes 0x51,
  // and mask 0xFF inverts all eight bits.
  damaged[offset] = static_cast<char>(static_cast<uint8_t>(damaged[offset]) ^ mask);
  // A failed ASSERT leaves only this helper, not the calling test, whose loop goes on to the next
  // flip with the failure recorded.
  ASSERT_TRUE(t.fx.store()->put(path, damaged).ok());
  Answers got = t.read();
  ++tally.cases;
  if (!got.error.empty()) {
    ++tally.errors;
    // The error names the damaged object (its file name at least).
    std::string name = object.substr(object.rfind('/') + 1);
    // Only the part after the last slash is looked for, so a message may give the path in another
    // form as long as the file name is in it.
    if (got.error.find(name) == std::string::npos) {
      tally.wrong_cases.push_back(object + " @" + std::to_string(offset) + " error without the object: " + got.error);
      ++tally.wrong;
    }
  } else if (got.by_probe == expected.by_probe) {
    ++tally.same;
  } else {
    ++tally.wrong;
    std::string which;
    // Lists the probes whose text changed. Indexing the local copy adds an empty entry for a
    // missing probe, which then shows as changed.
    for (const auto& [k, v] : expected.by_probe) {
      if (got.by_probe[k] != v) which += k + "; ";
    }
    tally.wrong_cases.push_back(object + " @" + std::to_string(offset) + " mask " + std::to_string(mask) +
                                " changed " + which);
  }
  // The next object swept must not be read beside a damaged one: the side-car flips count on the
  // table being whole again.
  ASSERT_TRUE(t.fx.store()->put(path, pristine).ok());
}

std::string object_bytes(Table& t, const std::string& object) {
  return t.fx.store()->get(object_path(t.fx.ns().location, {object})).value().bytes;
}

// The offsets of every page header byte of the table.
std::vector<size_t> page_header_offsets(const std::string& bytes) {
  // The buffer only points into the caller's string and does not own it, so the string has to
  // outlive the reader. Nothing but plain offsets leaves this function.
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                static_cast<int64_t>(bytes.size()));
  auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  auto metadata = reader->metadata();
  std::vector<size_t> out;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    for (int c = 0; c < metadata->num_columns(); ++c) {
      auto chunk = metadata->RowGroup(g)->ColumnChunk(c);
      // A dictionary page precedes the data pages, so the chunk begins at the smaller of the two
      // offsets when it has one.
      int64_t at = chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0
                       ? std::min(chunk->dictionary_page_offset(), chunk->data_page_offset())
                       : chunk->data_page_offset();
      const int64_t end = at + chunk->total_compressed_size();
      // Steps from header to header by adding the header's length and the page's compressed size:
      // a 20-byte header at offset 4 with a 100-byte payload puts the next header at 124.
      while (at < end) {
        auto split = read_page_header_split(std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                                      bytes.size() - static_cast<size_t>(at)));
        // Without a readable header the next page cannot be located, so the walk of this chunk
        // ends with the offsets found so far.
        if (!split) break;
        for (size_t i = 0; i < split->header_length; ++i) out.push_back(static_cast<size_t>(at) + i);
        at += static_cast<int64_t>(split->header_length) + split->compressed_size;
      }
    }
  }
  return out;
}

void report(const char* what, const Tally& tally) {
  std::cout << what << ": " << tally.cases << " cases, " << tally.errors << " errors, " << tally.same
            << " undamaged answers, " << tally.wrong << " wrong answers\n";
  // Prints at most ten wrong cases, to keep a badly failing sweep readable.
  for (size_t i = 0; i < std::min<size_t>(tally.wrong_cases.size(), 10); ++i) std::cout << "  " << tally.wrong_cases[i] << "\n";
}

// Declared ahead because the test that calls it stands before its definition.
void sweep_page_header_bits(Table& t);

TEST(DamagedTableSweep, EveryByteOfASmallTableAndItsSideCar) {
  Table t(12);
  const Answers expected = t.read();
  // The baseline has to be free of errors, or the comparisons below would mean nothing.
  ASSERT_EQ(expected.error, "");
  // An empty seek would match another empty seek, so the baseline must really find the Paris rows.
  ASSERT_NE(expected.by_probe.at("seek Paris"), "");
  Tally tally;
  const std::string table = t.descriptor->path;
  const std::string pristine = object_bytes(t, table);
  for (size_t i = 0; i < pristine.size(); ++i) flip_and_read(t, table, pristine, expected, i, 0xFF, tally);
  // Header bytes also get each bit flipped alone. A full inversion changes a field wildly, while a
  // single bit can leave a length or count that still looks plausible.
  for (size_t i : page_header_offsets(pristine)) {
    for (int bit = 0; bit < 8; ++bit) flip_and_read(t, table, pristine, expected, i, uint8_t(1u << bit), tally);
  }
  const std::string side = t.descriptor->equality_property_indices[0].path;
  const std::string side_bytes = object_bytes(t, side);
  for (size_t i = 0; i < side_bytes.size(); ++i) {
    // The lowest and the highest bit of each byte: a small and a large change of its value.
    for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) flip_and_read(t, side, side_bytes, expected, i, mask, tally);
  }
  report("small table and equality side-car", tally);
  EXPECT_EQ(tally.wrong, 0) << (tally.wrong_cases.empty() ? "" : tally.wrong_cases[0]);
  // Shows that the damage reached the reads; with no error at all the sweep would have tested
  // nothing.
  EXPECT_GT(tally.errors, 0);
}

TEST(DamagedTableSweep, PageHeaderBitsOfATableOfSeveralPages) {
  // Each mode gets a table of its own, so both sweeps start from undamaged objects.
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "read by ranges" : "read whole");
    Table t(kNodeWriteBatchRows + 300);  // two pages a column
    t.ranged = ranged;
    sweep_page_header_bits(t);
  }
}

void sweep_page_header_bits(Table& t) {
  const Answers expected = t.read();
  ASSERT_EQ(expected.error, "");
  const std::string table = t.descriptor->path;
  const std::string pristine = object_bytes(t, table);
  std::vector<std::pair<size_t, uint8_t>> flips;
  for (size_t i : page_header_offsets(pristine)) {
    for (int bit = 0; bit < 8; ++bit) flips.emplace_back(i, uint8_t(1u << bit));
  }
  if (!long_sweep()) {
    // The fixed seed gives the same sample on each run with the same standard library, so a
    // failure can be repeated.
    std::shuffle(flips.begin(), flips.end(), std::mt19937(31));
    // The minimum matters when there are fewer than 80 flips: a plain resize would pad the list
    // with entries of offset 0 and mask 0, which change nothing.
    flips.resize(std::min<size_t>(flips.size(), 80));
  }
  Tally tally;
  for (auto [offset, mask] : flips) flip_and_read(t, table, pristine, expected, offset, mask, tally);
  report("page header bits", tally);
  EXPECT_EQ(tally.wrong, 0) << (tally.wrong_cases.empty() ? "" : tally.wrong_cases[0]);
}

// The decoders by themselves, on every flipped byte of every chunk of a
// table: they may refuse a page, never read outside it (ASan).
TEST(DamagedTableSweep, DecodersOnEveryFlippedChunkByte) {
  Table t(40);
  const std::string pristine = object_bytes(t, t.descriptor->path);
  auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(pristine.data()),
                                                static_cast<int64_t>(pristine.size()));
  // The metadata comes from the undamaged file, so the decoders meet true chunk facts with false
  // bytes.
  auto metadata = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer))->metadata();
  int refused = 0, cases = 0;
  for (int c = 0; c < metadata->num_columns(); ++c) {
    auto chunk = metadata->RowGroup(0)->ColumnChunk(c);
    const int64_t start = chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0
                              ? std::min(chunk->dictionary_page_offset(), chunk->data_page_offset())
                              : chunk->data_page_offset();
    // The whole chunk is cut out, headers and payloads together, so the flips below strike both.
    const std::string clean = pristine.substr(static_cast<size_t>(start),
                                              static_cast<size_t>(chunk->total_compressed_size()));
    for (size_t i = 0; i < clean.size(); ++i) {
      for (uint8_t mask : {uint8_t{0xFF}, uint8_t{0x01}, uint8_t{0x10}}) {
        std::string damaged = clean;
        damaged[i] = static_cast<char>(static_cast<uint8_t>(damaged[i]) ^ mask);
        ++cases;
        // Each allocation exactly the chunk's size, so that ASan sees a
        // read past it.
        auto bytes = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(damaged.data()),
                                                     static_cast<int64_t>(damaged.size()));
        auto pages = decoded_chunk_page_list(bytes, *chunk, true);
        if (!pages) {
          // A refusal is an accepted outcome. Damage that the page list lets through goes on to
          // the index decoder.
          ++refused;
          continue;
        }
        std::vector<uint32_t> rows_of;
        // Sized to exactly the row group's row count, so that ASan also sees a write past the last
        // row. The decoder's result is dropped, as only its memory accesses are under test here.
        std::vector<int32_t> indices(static_cast<size_t>(metadata->RowGroup(0)->num_rows()));
        (void)read_dictionary_indices(*pages, metadata->RowGroup(0)->num_rows(), indices.data(), rows_of);
      }
    }
  }
  std::cout << "decoders: " << cases << " cases, " << refused << " refused\n";
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace velkor::storage
