// velkor_sst_fixtures <command> <args>: writes sample sorted tables for the
// Python oracle tests, which check them with independent implementations
// (pyarrow, xxhash, zstandard).
//
//   edges <dir>   writes <dir>/edges-fwd.csr, <dir>/edges-inv.csr (a small
//                 table with tombstones and property streams), <dir>/big.csr
//                 (65,537 keys, fence index), <dir>/keys.bloom
#include <algorithm>
#include <cstdio>
#include <tuple>
#include <fstream>
#include <string>
#include <vector>

#include "storage/sst/bloom_sidecar.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace {

using velkor::storage::EdgeSstLayout;
using velkor::storage::EdgeSstRecord;
using velkor::storage::IdBytes;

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

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

int write_edges(const std::string& dir) {
  using namespace velkor::storage;
  EdgeSstLayout layout;
  layout.edge_type = "KNOWS";
  layout.property_names = {"since", "weight"};
  std::vector<EdgeSstRecord> fwd;
  for (uint64_t s = 1; s <= 300; ++s) {
    for (uint64_t d = 0; d < s % 5 + 1; ++d) {
      EdgeSstRecord r;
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
  for (auto& r : inv) std::swap(r.key, r.partner);
  std::sort(inv.begin(), inv.end(), [](const EdgeSstRecord& a, const EdgeSstRecord& b) {
    return std::tie(a.key, a.partner) < std::tie(b.key, b.partner);
  });
  layout.inverse = true;
  auto i = encode_edge_sst(layout, inv);
  if (!i.ok()) return fail(i.error().message());

  EdgeSstLayout plain;
  plain.edge_type = "BIG";
  std::vector<EdgeSstRecord> big;
  for (uint64_t k = 0; k < 65537; ++k) {
    EdgeSstRecord r;
    r.key = id_of(k + 1, 0);
    r.partner = id_of(0, k);
    r.lsn = k;
    big.push_back(r);
  }
  auto b = encode_edge_sst(plain, big);
  if (!b.ok()) return fail(b.error().message());
  auto sidecar = encode_bloom_sidecar(*b->bloom);
  if (!sidecar.ok()) return fail(sidecar.error().message());
  bool ok = write_file(dir + "/edges-fwd.csr", f->bytes) &&
            write_file(dir + "/edges-inv.csr", i->bytes) && write_file(dir + "/big.csr", b->bytes) &&
            write_file(dir + "/keys.bloom", sidecar->bytes);
  return ok ? 0 : fail("cannot write into " + dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "edges") return write_edges(argv[2]);
  return fail("usage: velkor_sst_fixtures edges <dir>");
}
