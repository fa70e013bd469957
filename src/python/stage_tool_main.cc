// velkor_stage_tool: writes a namespace through a writer session, for the
// Python tests of the read methods. It stores what the Python write methods
// cannot express (dates, date-times, quantised vectors, lists, maps, dates
// outside Python's range).
//
//   velkor_stage_tool <store uri>  < commands
//
// One command per line of standard input:
//   node <id> <label>[,<label>...] <property map as tagged JSON>
//   edge <edge type> <src id> <dst id> <property map as tagged JSON>
//   tombstone-node <id>
//   schema-version <n>      (of the node writes that follow; 0 until given)
//   commit
//   flush
// Exit status 1 with the error on stderr when a step fails; staged but
// uncommitted writes are lost at exit.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/tagged_json.h"
#include "storage/session/writer_session.h"
#include "storage/store/store_uri.h"

namespace {

using namespace velkor;

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

std::optional<core::NodeId> id_of(const std::string& text) {
  auto id = core::parse_node_id(text);
  if (!id.ok()) return std::nullopt;
  return id.value();
}

// The rest of the line after the words already read, as a property map.
std::optional<core::PropertyMap> properties_of(std::istringstream& line) {
  std::string rest;
  std::getline(line, rest);
  auto map = core::decode_property_map_json(rest);
  if (!map.ok()) return std::nullopt;
  return std::move(map).value();
}

// A node write record carrying every label of the comma-separated list.
storage::StorageResult<void> stage_node(storage::WriterSession& session, const core::NodeId& id,
                                        const std::string& labels, core::PropertyMap properties,
                                        uint64_t schema_version) {
  std::vector<std::string> names;
  std::istringstream list(labels);
  for (std::string name; std::getline(list, name, ',');) names.push_back(std::move(name));
  VELKOR_TRY(session.stage_node_upsert(names, id, storage::WriteInput{std::move(properties), schema_version}));
  return {};
}

int run(storage::WriterSession& session) {
  uint64_t schema_version = 0;
  for (std::string text; std::getline(std::cin, text);) {
    std::istringstream line(text);
    std::string command;
    line >> command;
    storage::StorageResult<void> done;
    if (command == "node") {
      std::string id, labels;
      line >> id >> labels;
      auto properties = properties_of(line);
      if (!id_of(id) || !properties) return fail("bad node line: " + text);
      done = stage_node(session, *id_of(id), labels, std::move(*properties), schema_version);
    } else if (command == "edge") {
      std::string type, src, dst;
      line >> type >> src >> dst;
      auto properties = properties_of(line);
      if (!id_of(src) || !id_of(dst) || !properties) return fail("bad edge line: " + text);
      auto staged = session.stage_edge_upsert(type, *id_of(src), *id_of(dst), {std::move(*properties), 0});
      if (!staged.ok()) done = core::Err(staged.error());
    } else if (command == "tombstone-node") {
      std::string id;
      line >> id;
      if (!id_of(id)) return fail("bad tombstone line: " + text);
      auto staged = session.stage_node_tombstone(*id_of(id));
      if (!staged.ok()) done = core::Err(staged.error());
    } else if (command == "schema-version") {
      if (!(line >> schema_version)) return fail("bad schema-version line: " + text);
    } else if (command == "commit") {
      auto committed = session.commit_batch();
      if (!committed.ok()) done = core::Err(committed.error());
    } else if (command == "flush") {
      auto flushed = session.flush_memtable(session.manifest().manifest.schema);
      if (!flushed.ok()) done = core::Err(flushed.error());
    } else if (!command.empty()) {
      return fail("unknown command: " + text);
    }
    if (!done.ok()) return fail(done.error().message());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: velkor_stage_tool <store uri>  < commands");
  auto pool = storage::IoPool::create(4);
  auto ns = storage::open_store_uri(argv[1], pool);
  if (!ns.ok()) return fail(ns.error().message());
  auto session = storage::WriterSession::open(*ns, pool);
  if (!session.ok()) return fail(session.error().message());
  return run(**session);
}
