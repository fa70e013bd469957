// The unique-property side-cars of a flushed node table: which properties
// get one, which nodes it lists, and that a unique lookup after the flush
// answers from the table's side-cars instead of indexing the label.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "storage/flush/flush_table.h"
#include "storage/flush/level0_flush.h"
#include "storage/io_pool.h"
#include "storage/read/read_test_support.h"
#include "storage/read/sidecar_index.h"
#include "storage/session/writer_session.h"
#include "storage/sst/equality_seek_index.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using testing::nid;
using testing::props;
using K = core::DataType::Kind;

core::PropertyDefRepr prop(std::string name, bool unique, bool indexed) {
  return core::PropertyDefRepr{std::move(name), core::DataType::of(K::kUtf8), true, unique, indexed};
}

TEST(FlushPropertyListTest, UniqueOnExactlyOneKnownLabel) {
  core::Schema s;
  s.labels["A"] = {"A", {prop("solo", true, false), prop("both", true, true), prop("twice", true, false),
                         prop("plain", false, false), prop("a/b", true, false)}};
  s.labels["B"] = {"B", {prop("twice", true, false), prop("idx", false, true)}};
  s.labels["Ghost"] = {"Ghost", {prop("ghost", true, false)}};
  core::NameInterner dict;
  ASSERT_TRUE(dict.intern("B").ok());
  const uint32_t a = dict.intern("A").value();
  FlushProperties list = flush_property_list(s, dict);

  struct Want {
    bool unique, indexed;
  };
  const std::map<std::string, Want> want = {
      {"both", {true, true}}, {"idx", {false, true}}, {"solo", {true, false}}};
  std::map<std::string, Want> got;
  std::string order;
  for (const core::PropertyDefRepr& p : list.properties) {
    got[p.name] = Want{p.unique, p.indexed};
    order += p.name + ",";
  }
  EXPECT_EQ(order, "both,idx,solo,");  // name order, as the indexed list
  for (const auto& [name, w] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name].unique, w.unique) << name;
    EXPECT_EQ(got[name].indexed, w.indexed) << name;
  }
  EXPECT_EQ(list.unique_label, (std::map<std::string, uint32_t>{{"both", a}, {"solo", a}}));
}

class UniqueSidecarFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = InMemoryStore::create();
    session_ = WriterSession::open(NamespaceStore{store_, NamespaceLocation{"", "acme"}}).value();
    schema_.labels["Person"] = core::LabelDef{"Person", {prop("name", true, false)}};
    schema_.labels["City"] = core::LabelDef{"City", {prop("name", false, false)}};
  }
  void upsert(const char* label, uint64_t n, const std::string& name) {
    ASSERT_TRUE(session_->stage_node_upsert(label, nid(n), WriteInput{props({{"name", name}}), 1}).ok());
  }

  std::shared_ptr<InMemoryStore> store_;
  std::unique_ptr<WriterSession> session_;
  core::Schema schema_;
};

// Person nodes n0..n49 and City nodes that reuse the texts n0..n9 with
// greater ids: the side-car maps each text to its Person, and lookups after
// the flush build no value index.
TEST_F(UniqueSidecarFlushTest, ListsTheLabelsNodesAndAnswersLookups) {
  std::map<std::string, core::NodeId> persons;
  for (uint64_t n = 0; n < 50; ++n) {
    upsert("Person", n + 1, "n" + std::to_string(n));
    persons["n" + std::to_string(n)] = nid(n + 1);
  }
  for (uint64_t n = 0; n < 10; ++n) upsert("City", n + 1000, "n" + std::to_string(n));
  ASSERT_TRUE(session_->commit_batch().ok());
  ASSERT_TRUE(session_->flush_memtable(schema_).ok());

  const auto& ssts = session_->manifest().manifest.ssts;
  ASSERT_EQ(ssts.size(), 1u);
  ASSERT_EQ(ssts[0].unique_property_indices.size(), 1u);
  const UniquePropertyIndexDescriptor& index = ssts[0].unique_property_indices[0];
  EXPECT_EQ(index.property, "name");
  EXPECT_EQ(index.entry_count, 50u);
  auto bytes = store_->get(object_path(NamespaceLocation{"", "acme"}, {index.path}));
  ASSERT_TRUE(bytes.ok());
  auto decoded = checked_unique_sidecar(index, bytes->bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  const std::map<std::string, core::NodeId> listed(decoded->begin(), decoded->end());
  EXPECT_EQ(listed, persons);

  SessionCaches caches = testing::all_caches();
  auto snap = std::make_unique<Snapshot>(session_->take_snapshot(), caches);
  for (const char* name : {"n0", "n9", "n49"}) {
    auto found = snap->lookup_node_by_property("Person", "name", name);
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_TRUE(found->has_value()) << name;
    EXPECT_EQ((*found)->id, persons[name]);
  }
  EXPECT_FALSE(snap->lookup_node_by_property("Person", "name", "n50").value().has_value());
  EXPECT_EQ(snap->lookup_node_by_property("City", "name", "n3").value().value().id, nid(1003));
  EXPECT_EQ(caches.property_indexes->size(), 0u);  // no label was indexed from a scan
}

// The same text unique on two labels may name one node of each: the flush
// writes no side-car for it, and lookups still tell the labels apart.
TEST_F(UniqueSidecarFlushTest, UniqueOnTwoLabelsWritesNone) {
  schema_.labels["City"].properties[0].unique = true;
  upsert("Person", 1, "x");
  upsert("City", 2, "x");
  ASSERT_TRUE(session_->commit_batch().ok());
  ASSERT_TRUE(session_->flush_memtable(schema_).ok());
  EXPECT_TRUE(session_->manifest().manifest.ssts[0].unique_property_indices.empty());
  SessionCaches caches = testing::all_caches();
  auto snap = std::make_unique<Snapshot>(session_->take_snapshot(), caches);
  EXPECT_EQ(snap->lookup_node_by_property("Person", "name", "x").value().value().id, nid(1));
  EXPECT_EQ(snap->lookup_node_by_property("City", "name", "x").value().value().id, nid(2));
}

// Texts that share long heads, that end where another goes on (with a zero
// byte or not), bytes past 0x7f, and a text held by two Persons: the
// unique side-car lists each text once, in byte order, the later id
// winning, and the seek directory lists each with its ids ascending, as a
// plain ordered map of the same writes says.
TEST_F(UniqueSidecarFlushTest, SideCarsOrderTextsByBytes) {
  const std::string head(20, 'h');
  const std::vector<std::string> texts = {
      head + "b", head + "a", head, head + std::string(1, '\0'), head + std::string("\0a", 2),
      "\xc3\xa9t\xc3\xa9", "e", "", std::string(16, 'z'), std::string(15, 'z'), "a", head + "a" + head,
  };
  std::map<std::string, core::NodeId> last;
  std::map<std::string, std::vector<core::NodeId>> all;
  uint64_t n = 0;
  for (const std::string& text : texts) {
    upsert("Person", ++n, text);
    last[text] = nid(n);
    all[text].push_back(nid(n));
  }
  upsert("Person", ++n, head + "a");  // a repeat: ids ascend with n
  last[head + "a"] = nid(n);
  all[head + "a"].push_back(nid(n));
  ASSERT_TRUE(session_->commit_batch().ok());
  ASSERT_TRUE(session_->flush_memtable(schema_).ok());

  const NamespaceLocation where{"", "acme"};
  const SstDescriptor& table = session_->manifest().manifest.ssts.at(0);
  const UniquePropertyIndexDescriptor& index = table.unique_property_indices.at(0);
  EXPECT_EQ(index.entry_count, last.size());
  auto unique = store_->get(object_path(where, {index.path}));
  ASSERT_TRUE(unique.ok());
  auto decoded = checked_unique_sidecar(index, unique->bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  using Listed = std::vector<std::pair<std::string, core::NodeId>>;
  EXPECT_EQ(Listed(decoded->begin(), decoded->end()), Listed(last.begin(), last.end()));

  const std::string file = table.path.substr(table.path.rfind('/') + 1);
  auto seek = store_->get(level0_object(where, *seek_index_file_name(file, "name")));
  ASSERT_TRUE(seek.ok());
  const std::string_view bytes = seek->bytes;
  auto trailer = parse_seek_trailer(bytes, bytes.size(), seek_binding_of(table, "name"));
  ASSERT_TRUE(trailer.has_value());
  auto directory = SeekDirectory::open(bytes.substr(trailer->directory_offset, trailer->directory_length), *trailer);
  ASSERT_TRUE(directory.has_value());
  const uint32_t person = session_->label_dict().lookup("Person").value();
  for (const auto& [text, ids] : all) {
    const std::string key = seek_key(person, core::PropertyValue(text)).value();
    auto block = directory->block_for(key);
    ASSERT_TRUE(block.has_value());
    const std::string_view block_bytes = bytes.substr(block->offset, block->length);
    ASSERT_TRUE(seek_block_valid(block_bytes, *block));
    EXPECT_EQ(seek_block_ids(block_bytes, key), ids);
  }
}

// With a pool, a node table's objects go out as each is made
// (VELKOR_FLUSH_EARLY_UPLOADS, on by default) or all together at the end:
// either way the store holds every object, as the descriptor describes
// it, the unique side-car lists what a plain map of the writes says, and
// the objects are the same bytes (but for the seek directory's binding to
// the table's name).
TEST(UniqueSidecarFlushEarlyTest, ObjectsAlikeWhetherSentEarlyOrTogether) {
  std::map<std::string, core::NodeId> last;
  std::map<std::string, std::string> objects[2];  // by name without the table's id
  const NamespaceLocation where{"", "acme"};
  for (int early = 0; early < 2; ++early) {
    core::testing::ScopedEnv sending("VELKOR_FLUSH_EARLY_UPLOADS", early ? "1" : "0");
    auto store = InMemoryStore::create();
    auto session = WriterSession::open(NamespaceStore{store, where}, IoPool::create(3)).value();
    core::Schema schema;
    schema.labels["Person"] = core::LabelDef{"Person", {prop("name", true, false), prop("city", false, true)}};
    for (uint64_t n = 1; n <= 400; ++n) {
      const std::string name = "p" + std::to_string(n % 350);  // some texts twice: the later id wins
      WriteInput input{props({{"name", name}, {"city", "c" + std::to_string(n % 7)}}), 1};
      ASSERT_TRUE(session->stage_node_upsert("Person", nid(n), std::move(input)).ok());
      if (early == 0) last[name] = nid(n);
    }
    ASSERT_TRUE(session->commit_batch().ok());
    ASSERT_TRUE(session->flush_memtable(schema).ok());

    const SstDescriptor& table = session->manifest().manifest.ssts.at(0);
    const std::string id_text = table.path.substr(table.path.rfind('/') + 1, 36);
    auto listed = store->list(object_path(where, {"sst"}));
    ASSERT_TRUE(listed.ok());
    for (const ObjectMeta& meta : *listed) {
      auto got = store->get(meta.location);
      ASSERT_TRUE(got.ok());
      std::string name = meta.location.text().substr(meta.location.text().rfind('/') + 1);
      ASSERT_EQ(name.rfind(id_text, 0), 0u) << name;
      objects[early][name.substr(id_text.size())] = got->bytes;
    }
    EXPECT_EQ(objects[early].at("-nodes.parquet").size(), table.size_bytes);
    const UniquePropertyIndexDescriptor& index = table.unique_property_indices.at(0);
    auto decoded = checked_unique_sidecar(index, objects[early].at("-nodes-.idx_name.bin"));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    const std::map<std::string, core::NodeId> unique(decoded->begin(), decoded->end());
    EXPECT_EQ(unique, last);
    ASSERT_EQ(table.equality_property_indices.size(), 1u);
    EXPECT_EQ(objects[early].at("-nodes-.eqidx_city.bin").size(), table.equality_property_indices[0].size_bytes);
    ASSERT_TRUE(table.label_index.has_value());
    EXPECT_EQ(objects[early].at("-nodes.labelidx.bin").size(), table.label_index->size_bytes);
    EXPECT_TRUE(objects[early].count("-nodes.typedcols.bin"));
  }
  ASSERT_EQ(objects[0].size(), objects[1].size());
  for (const auto& [name, bytes] : objects[0]) {
    ASSERT_TRUE(objects[1].count(name)) << name;
    if (name.find(".eqdir_") == std::string::npos) {
      EXPECT_EQ(bytes, objects[1][name]) << name;
    } else {
      EXPECT_EQ(bytes.size(), objects[1][name].size()) << name;
    }
  }
}

}  // namespace
}  // namespace velkor::storage
