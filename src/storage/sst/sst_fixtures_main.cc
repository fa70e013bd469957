// velkor_sst_fixtures <command> <args>: writes sample sorted tables for the
// Python oracle tests, which check them with independent implementations
// (pyarrow, xxhash, zstandard).
//
//   edges <dir>   writes <dir>/edges-fwd.csr, <dir>/edges-inv.csr (a small
//                 table with tombstones and property streams), <dir>/big.csr
//                 (65,537 keys, fence index), <dir>/keys.bloom
//   nodes <dir>   writes <dir>/nodes.parquet (every column kind, tombstones,
//                 overflow) and <dir>/many.parquet (131,073 rows)
//   read-nodes <file> <properties>
//                 reads a node table with the declared properties
//                 "name:Type[:dim],..." and prints one line per row:
//                 <id hex> live <lsn> <schema version> <labels> <properties
//                 as tagged JSON>, or <id hex> tombstone <lsn>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <cstdio>
#include <tuple>
#include <fstream>
#include <iostream>
#include <sstream>

#include <arrow/api.h>
#include <string>
#include <vector>

#include "core/tagged_json.h"
#include "core/write_record.h"
#include "storage/sst/bloom_sidecar.h"
#include "storage/sst/node_sst_reader.h"
#include "storage/sst/node_sst_writer.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace {

using velkor::storage::EdgeSstLayout;
using velkor::storage::EdgeSstRecord;
using velkor::storage::IdBytes;

// Writes hi and then lo, most significant byte first, so byte-wise order of ids equals numeric
// order of (hi, lo). The loops below that count upwards get sorted ids from this. id_of(1, 2) has
// 1 in byte 7, 2 in byte 15 and 0 elsewhere.
IdBytes id_of(uint64_t hi, uint64_t lo) {
  IdBytes id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Returns 1, so a caller can print the reason and set the exit status in one return statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Encodes one set of edges twice, as built and with the ends swapped, then a large plain table.
// Writing starts after every encoding has succeeded, so an encoding error leaves the directory
// untouched.
int write_edges(const std::string& dir) {
  using namespace velkor::storage;
  velkor::core::EdgeTypeDef def{"KNOWS", "Person", "City",
                                {{"since", velkor::core::DataType{}}, {"weight", velkor::core::DataType{}}}};
  EdgeSstLayout layout = edge_sst_layout("KNOWS", &def, false);
  std::vector<EdgeSstRecord> fwd;
  for (uint64_t s = 1; s <= 300; ++s) {
    // Key s gets s % 5 + 1 partners, which makes 900 edges in all. Edge s = 9, d = 2 has lsn 92,
    // is a tombstone because 9 + 2 = 11, and carries since 2009 but no weight.
    for (uint64_t d = 0; d < s % 5 + 1; ++d) {
      EdgeSstRecord r;
      // The product wraps at 64 bits and scatters the keys, so they do not arise in order and are
      // sorted below. The low half, s, keeps them distinct.
      r.key = id_of(s * 0x9E3779B97F4A7C15ull, s);
      r.partner = id_of(d * 0x100000001ull + (s % 3), d);
      r.lsn = s * 10 + d;
      r.tombstone = (s + d) % 11 == 0;
      r.properties = {s % 2 ? std::optional<std::string>(std::to_string(2000 + s)) : std::nullopt,
                      d == 1 ? std::optional<std::string>("0.5") : std::nullopt};
      if (s % 7 == 0) r.overflow_json = "{\"note\":\"n" + std::to_string(s) + "\"}";
      fwd.push_back(r);
    }
  }
  std::sort(fwd.begin(), fwd.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  auto f = encode_edge_sst(layout, fwd);
  if (!f.ok()) return fail(f.error().message());
  std::vector<EdgeSstRecord> inv = fwd;
  // Once swapped, the 900 edges fall under just 15 keys, 5 values of d times 3 of s % 3, so
  // partner lists are long here and short in the forward table. The old order no longer holds,
  // hence the second sort.
  for (auto& r : inv) std::swap(r.key, r.partner);
  std::sort(inv.begin(), inv.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  // Set only after the forward table is encoded, since both encodings use this one layout object.
  layout.inverse = true;
  auto i = encode_edge_sst(layout, inv);
  if (!i.ok()) return fail(i.error().message());

  EdgeSstLayout plain = edge_sst_layout("BIG", nullptr, false);
  std::vector<EdgeSstRecord> big;
  // One edge for each key, 2^16 + 1 in all; the keys rise with k, so no sort is needed.
  for (uint64_t k = 0; k < 65537; ++k) {
    EdgeSstRecord r;
    r.key = id_of(k + 1, 0);
    r.partner = id_of(0, k);
    r.lsn = k;
    big.push_back(r);
  }
  auto b = encode_edge_sst(plain, big);
  if (!b.ok()) return fail(b.error().message());
  // The filter comes from encoding the big table, so keys.bloom goes with big.csr and not with the
  // small tables.
  auto sidecar = encode_bloom_sidecar(*b->bloom);
  if (!sidecar.ok()) return fail(sidecar.error().message());
  bool ok = write_file(dir + "/edges-fwd.csr", f->bytes) &&
            write_file(dir + "/edges-inv.csr", i->bytes) && write_file(dir + "/big.csr", b->bytes) &&
            write_file(dir + "/keys.bloom", sidecar->bytes);
  return ok ? 0 : fail("cannot write into " + dir);
}

using velkor::core::DataType;
using velkor::core::PropertyDefRepr;
using velkor::core::PropertyValue;

// The names must match the keys write_nodes fills in, and the dimensions 3 and 2 the lengths of
// its fv and iv values.
std::vector<PropertyDefRepr> all_kinds() {
  using K = DataType::Kind;
  return {{"b", DataType::of(K::kBool)},       {"i32", DataType::of(K::kInt32)},
          {"i64", DataType::of(K::kInt64)},    {"f32", DataType::of(K::kFloat32)},
          {"f64", DataType::of(K::kFloat64)},  {"s", DataType::of(K::kUtf8)},
          {"ls", DataType::of(K::kLargeUtf8)}, {"bin", DataType::of(K::kBinary)},
          {"d", DataType::of(K::kDate32)},     {"ts", DataType::of(K::kTimestampMicrosUtc)},
          {"fv", DataType::float_vector(3)},   {"iv", DataType::int8_vector(2)},
          {"j", DataType::of(K::kJson)}};
}

int write_nodes(const std::string& dir) {
  using namespace velkor::storage;
  velkor::core::LabelDef label{"Thing", all_kinds()};
  std::vector<std::string> texts;
  // The rows hold string_views into these strings, so the vector must not reallocate: a short
  // string keeps its characters inside the object, and moving it would leave the view dangling. At
  // most five texts are added, one for each of the six rows but the tombstone.
  texts.reserve(16);
  std::vector<NodeSstRecord> rows;
  for (uint64_t i = 0; i < 6; ++i) {
    IdBytes id = id_of(0x0193000000000000ull + i, i);
    if (i == 3) {
      rows.push_back({id, 100 + i, std::nullopt});
      continue;
    }
    velkor::core::NodeWriteRecord r;
    r.schema_version = 7;
    r.labels = {static_cast<uint32_t>(i % 3), 1};
    if (i != 4) {  // row 4 has no declared property at all
      // The values reach edges of their kinds: i32 starts at -5, i64 at 2^40, beyond 32 bits, and
      // bin holds a zero byte and 255, so it cannot pass as zero-terminated text. The f32 values
      // are multiples of 0.25, which a float holds exactly.
      r.properties = {{"b", i % 2 == 0},
                      {"i32", int64_t(-5 + static_cast<int64_t>(i))},
                      {"i64", int64_t(1) << (40 + i)},
                      {"f32", 0.25 * static_cast<double>(i)},
                      {"f64", -1.5 * static_cast<double>(i)},
                      {"s", "text" + std::to_string(i)},
                      {"ls", "large" + std::to_string(i)},
                      {"bin", velkor::core::Bytes{{0, 255, static_cast<uint8_t>(i)}}},
                      {"d", velkor::core::Date{19000 + static_cast<int32_t>(i)}},
                      {"ts", velkor::core::DateTime{1700000000000000 + static_cast<int64_t>(i)}},
                      {"fv", std::vector<float>{1.0f * i, 2.0f, 3.5f}},
                      {"iv", velkor::core::VecI8{{1, -2}, 0.5f}},
                      {"j", velkor::core::PropertyMap{{"k", int64_t(i)}}}};
    }
    // Not among all_kinds, so it is an overflow property. Being outside the condition, it is the
    // one property row 4 has.
    r.properties.emplace("zz_extra", "over" + std::to_string(i));
    auto json = velkor::core::encode_node_json(r);
    if (!json.ok()) return fail("encode");
    texts.push_back(std::move(*json));
    rows.push_back({id, 100 + i, std::string_view(texts.back())});
  }
  auto t = write_node_sst(label, rows);
  if (!t.ok()) return fail(t.error().message());
  std::vector<NodeSstRecord> many;
  // 2^17 + 1 tombstones under a label without properties; the rising low half keeps the ids in
  // order.
  for (uint64_t i = 0; i < 131073; ++i) many.push_back({id_of(1, i), i, std::nullopt});
  auto m = write_node_sst(velkor::core::LabelDef{"", {}}, many);
  if (!m.ok()) return fail(m.error().message());
  bool ok = write_file(dir + "/nodes.parquet", *t->bytes) && write_file(dir + "/many.parquet", *m->bytes);
  return ok ? 0 : fail("cannot write into " + dir);
}

// Tries each kind from 0 to kJson, so a kind numbered after kJson would not be found. dim is
// passed on for whichever kind matches; read_nodes gives 0 where the spec has none.
std::optional<DataType> parse_type(const std::string& name, uint32_t dim) {
  using K = DataType::Kind;
  for (int k = 0; k <= static_cast<int>(K::kJson); ++k) {
    auto kind = static_cast<K>(k);
    if (velkor::core::data_type_name(kind) == name) return DataType{kind, dim};
  }
  return std::nullopt;
}

std::string hex(const IdBytes& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    // The high half of each byte goes first, so 0x93 gives "93" and a 16-byte id gives 32 digits
    // in the order of its bytes.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

int read_nodes(const std::string& file, const std::string& spec) {
  using namespace velkor::storage;
  velkor::core::LabelDef label{"Thing", {}};
  std::stringstream items(spec);
  std::string item;
  while (std::getline(items, item, ',')) {
    // Empty items are passed over, so an empty spec declares no properties and a trailing comma
    // changes nothing.
    if (item.empty()) continue;
    std::vector<std::string> parts;
    std::stringstream fields(item);
    std::string part;
    while (std::getline(fields, part, ':')) parts.push_back(part);
    auto type = parse_type(parts.at(1), parts.size() > 2 ? static_cast<uint32_t>(std::stoul(parts[2])) : 0);
    if (!type) return fail("unknown type " + parts.at(1));
    label.properties.push_back({parts[0], *type});
  }
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first argument keep this line from being parsed as a function
  // declaration. The iterators copy raw bytes and skip no white space.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto reader = open_node_sst(label, make_shared_bytes(std::move(bytes)));
  if (!reader.ok()) return fail(reader.error().message());
  auto batches = decode_node_sst(*reader, {}, std::nullopt);
  if (!batches.ok()) return fail(batches.error().message());
  std::vector<std::string> dictionary = {"L0", "L1", "L2"};
  for (const auto& batch : *batches) {
    auto ids = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(batch->GetColumnByName("node_id"));
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      IdBytes id;
      std::memcpy(id.data(), ids->GetValue(i), 16);
      // A slice of one row, sharing the batch's memory, ties the decoded answer to row i. If a row
      // fails, the lines already printed stay and the exit status is 1.
      RecordBatches one = {batch->Slice(i, 1)};
      auto row = decode_node_row(one, id, label.properties, dictionary, "Thing");
      if (!row.ok()) return fail(row.error().message());
      if (auto* t = std::get_if<NodeRowTombstone>(&*row)) {
        std::cout << hex(id) << " tombstone " << t->lsn << "\n";
      } else if (auto* l = std::get_if<NodeRowLive>(&*row)) {
        std::string labels;
        // The separator goes before each name but the first: L0 and L1 give L0|L1. Without labels
        // the field is empty, which leaves two spaces in a row.
        for (const auto& name : l->labels) labels += (labels.empty() ? "" : "|") + name;
        std::string props;
        velkor::core::encode_property_map(l->properties, props);
        std::cout << hex(id) << " live " << l->lsn << " " << l->schema_version << " " << labels << " "
                  << props << "\n";
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  // argc counts the program name, so edges and nodes take one argument and read-nodes two. A wrong
  // count ends at the usage line, like an unknown command.
  if (argc == 3 && command == "edges") return write_edges(argv[2]);
  if (argc == 3 && command == "nodes") return write_nodes(argv[2]);
  if (argc == 4 && command == "read-nodes") return read_nodes(argv[2], argv[3]);
  return fail("usage: velkor_sst_fixtures edges|nodes <dir> | read-nodes <file> <properties>");
}
