// velkor_write_path_tool: drives the write path from the command line for
// the Python oracle tests (tests/test_write_path.py).
//
//   velkor_write_path_tool load-flush <dir> <ns> <label> <nodes.parquet>
//                          [<edge type> <edges.parquet>]
//
// Opens the namespace <ns> of a file:// store at <dir>, bulk-loads the
// files, flushes, and prints one JSON object: the rows loaded, the tables
// of the published manifest ({"kind", "path"}) and the forward edges read
// back with the edge table reader ([src hex, dst hex, lsn, tombstone]),
// every object each table names, and the length of the WAL segment list.
// Exit status 1 with the error on stderr when a step fails.
#include <cstdio>
#include <string>

#include "storage/bulk/parquet_loader.h"
#include "storage/namespace_paths.h"
#include "storage/session/writer_session.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/store/store_uri.h"

namespace {

using velkor::storage::StorageError;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

std::string hex(const velkor::storage::IdBytes& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : id) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

int load_flush(int argc, char** argv) {
  using namespace velkor::storage;
  if (argc != 6 && argc != 8) return fail("usage: load-flush <dir> <ns> <label> <nodes> [<type> <edges>]");
  auto pool = IoPool::create(4);
  auto ns = open_store_uri(std::string("file://") + argv[2] + "?ns=" + argv[3], pool);
  if (!ns.ok()) return fail("open store failed");
  auto session = WriterSession::open(*ns, pool);
  if (!session.ok()) return fail(session.error().message());
  auto nodes = parquet_loader::load_nodes(**session, argv[4], argv[5], 0);
  if (!nodes.ok()) return fail(nodes.error().message());
  uint64_t edges = 0;
  if (argc == 8) {
    auto loaded = parquet_loader::load_edges(**session, argv[6], argv[7], 0);
    if (!loaded.ok()) return fail(loaded.error().message());
    edges = *loaded;
  }
  auto flushed = (*session)->flush_memtable((*session)->manifest().manifest.schema);
  if (!flushed.ok()) return fail(flushed.error().message());

  std::string out = "{\"nodes\":" + std::to_string(*nodes) + ",\"edges\":" + std::to_string(edges) + ",\"ssts\":[";
  std::string scanned = "[";
  bool first = true;
  for (const SstDescriptor& d : flushed->manifest.ssts) {
    if (!first) out += ",";
    first = false;
    std::string objects = "\"" + d.path + "\"";
    if (d.bloom) objects += ",\"" + d.bloom->path + "\"";
    for (const auto& index : d.unique_property_indices) objects += ",\"" + index.path + "\"";
    for (const auto& index : d.equality_property_indices) objects += ",\"" + index.path + "\"";
    if (d.label_index) objects += ",\"" + d.label_index->path + "\"";
    out += "{\"kind\":\"" + std::string(sst_kind_name(d.kind)) + "\",\"path\":\"" + d.path + "\",\"objects\":[" +
           objects + "]}";
    if (d.kind != SstKind::kEdgesFwd) continue;
    auto got = ns->store->get(object_path(ns->location, {d.path}));
    if (!got.ok()) return fail(got.error().message());
    auto reader = open_edge_sst(make_shared_bytes(std::move(got->bytes)));
    if (!reader.ok()) return fail(reader.error().message());
    auto rows = scan_edge_sst(*reader);
    if (!rows.ok()) return fail(rows.error().message());
    for (const ScannedEdge& e : *rows) {
      if (scanned.size() > 1) scanned += ",";
      scanned += "[\"" + hex(e.key) + "\",\"" + hex(e.partner) + "\"," + std::to_string(e.lsn) + "," +
                 (e.tombstone ? "true" : "false") + "]";
    }
  }
  out += "],\"wal_segments\":" + std::to_string(flushed->manifest.wal_segments.size()) +
         ",\"forward_edges\":" + scanned + "]}";
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "load-flush") return load_flush(argc, argv);
  return fail("usage: velkor_write_path_tool load-flush ...");
}
