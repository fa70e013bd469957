// Loading, commit, bootstrap and writer claim against real stores.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "storage/manifest/manifest_commit.h"
#include "storage/manifest/manifest_loader.h"
#include "storage/manifest/test_store.h"
#include "storage/namespace_paths.h"
#include "storage/scratch_dir_test_support.h"
#include "storage/store/memory_store.h"

namespace velkor::storage {
namespace {

using testing::TestStore;

// Matches on the directory part of the full path, so bodies and the hint, which sit directly under
// manifest/, do not match. Tests use it both to hide pointers from listings and to choose which
// put fails.
bool is_pointer(const ObjectPath& p) { return p.text().find("/manifest/pointer/") != std::string::npos; }
// The start of the file name alone decides: "v" picks the bodies, "current.json" the hint, and "p"
// with sixteen digits a single pointer.
bool named(const ObjectPath& p, std::string_view prefix) { return p.filename().starts_with(prefix); }

// The store under test is `store_`, which logs puts and gets, hides paths from listings and fails
// puts on request. Tests plant, damage and delete objects through `memory_` beneath it, so their
// own tampering bypasses the hooks and the log. Members are built in the order written, and the
// later ones use the earlier, so that order must stay.
class ManifestProtocol : public ::testing::Test {
 protected:
  const NamespaceLocation location_{"tenants", "acme"};
  std::shared_ptr<InMemoryStore> memory_ = InMemoryStore::create();
  std::shared_ptr<TestStore> store_ = std::make_shared<TestStore>(memory_);
  NamespaceStore ns_{store_, location_};

  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
  // function that returns a value.
  LoadedManifest bootstrap() {
    auto r = bootstrap_namespace(ns_, core::NodeId::new_v7());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }
  LoadedManifest load() {
    auto r = load_manifest(ns_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }
  // Publishes `count` versions on top of `base` as `writer`.
  LoadedManifest commit_n(LoadedManifest base, const WriterIdentity& writer, int count) {
    // The result of each round is the base of the next, for a commit must publish exactly base +
    // 1. On a fresh namespace at version 0, a count of 6 ends at version 6 with pointers p0 to p6.
    for (int i = 0; i < count; ++i) {
      auto r = commit_manifest(ns_, writer, base, next_manifest(base.manifest, writer.writer_id));
      EXPECT_TRUE(r.ok()) << r.error().message();
      base = std::move(r).value();
    }
    return base;
  }
  // Reads beneath `store_`, so the get does not show in the log. The object has to exist, as the
  // result is dereferenced at once.
  std::string read(const ObjectPath& p) { return memory_->get(p)->bytes; }
};

TEST_F(ManifestProtocol, BootstrapWritesBodyPointerAndHint) {
  LoadedManifest l = bootstrap();
  // The order is the protocol. The body must be in place before the pointer publishes it, or a
  // load between the two puts would find a pointer whose body is missing and report corruption.
  // The hint comes last, so it does not run ahead of its pointer.
  EXPECT_EQ(store_->puts(), (std::vector<std::string>{"tenants/acme/manifest/v0000000000000000.json",
                                                      "tenants/acme/manifest/pointer/p0000000000000000.json",
                                                      "tenants/acme/manifest/current.json"}));
  // The hint is a byte copy of the pointer, which is why a load can use it as a pointer record
  // when it finds no other.
  EXPECT_EQ(read(manifest_pointer_path(location_, 0)), read(current_manifest_path(location_)));
  EXPECT_EQ(l.pointer, (ManifestPointer{0, 0, "tenants/acme/manifest/v0000000000000000.json"}));
  EXPECT_TRUE(l.pointer_e_tag.has_value());
  LoadedManifest back = load();
  EXPECT_EQ(back.manifest, l.manifest);
  EXPECT_EQ(back.pointer_e_tag, l.pointer_e_tag);
}

TEST_F(ManifestProtocol, BootstrapBesideAnOrphanBodyAndOverAPointer) {
  // A body without a pointer is not a published version. Bootstrap must leave the planted text
  // alone and still publish version 0, so its pointer has to record some other body path;
  // otherwise the load below would try to decode "old body".
  ASSERT_TRUE(memory_->put(manifest_body_path(location_, 0), "old body").ok());
  LoadedManifest l = bootstrap();
  EXPECT_EQ(read(manifest_body_path(location_, 0)), "old body");
  EXPECT_EQ(load().manifest, l.manifest);

  store_->clear_log();
  // The refusal rests on p0 existing. The empty log shows that the second bootstrap gives up
  // before it writes a body, so it leaves no orphan behind.
  auto again = bootstrap_namespace(ns_, core::NodeId::new_v7());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "precondition failed: namespace 'acme' already bootstrapped: pointer "
            "tenants/acme/manifest/pointer/p0000000000000000.json exists");
  EXPECT_TRUE(store_->puts().empty());
}

TEST_F(ManifestProtocol, PointerNamesAreParsedStrictly) {
  struct Case {
    std::string name;
    std::optional<uint64_t> version;
  };
  // The number is hexadecimal and need not be padded: "p+ff.json" and "p00000000000000FF.json"
  // both give 15 * 16 + 15 = 255. Sixteen f digits are the largest value, while a 1 with sixteen
  // zeros is 2^64 and yields no version rather than wrapping to 0. The whole name must match, so a
  // leftover such as "p1.json.tmp" is not taken for version 1.
  const Case cases[] = {{"pX.json", std::nullopt},  {"p.json", std::nullopt},      {"p-1.json", std::nullopt},
                        {"q1.json", std::nullopt},  {"p1.json.tmp", std::nullopt}, {"p00000000000000FF.json", 255},
                        {"p+ff.json", 255},         {"p0000000000000001.json", 1}, {"p10000000000000000.json", std::nullopt},
                        {"pffffffffffffffff.json", UINT64_MAX}};
  for (const Case& c : cases) EXPECT_EQ(parse_pointer_name(c.name), c.version) << c.name;
}

TEST_F(ManifestProtocol, LoadProbesPastAStaleListing) {
  WriterIdentity writer{core::NodeId::new_v7(), 0};
  commit_n(bootstrap(), writer, 6);
  // The listing ends at p5. The load then probes p6, finds it, misses p7 and settles on 6; without
  // the probing it would return version 5 and overlook a commit.
  store_->hide_from_list = [](const ObjectPath& p) { return named(p, "p0000000000000006"); };
  EXPECT_EQ(load().manifest.version, 6u);

  // Nothing listed: p0 is probed from; the hint is read once, after the
  // probe, only to check that no newer pointer was lost.
  store_->hide_from_list = is_pointer;
  store_->clear_log();
  EXPECT_EQ(load().manifest.version, 6u);
  const std::vector<std::string> gets = store_->gets();
  EXPECT_EQ(std::count_if(gets.begin(), gets.end(),
                          [](const std::string& g) { return g.find("current.json") != std::string::npos; }),
            1);
}

TEST_F(ManifestProtocol, AHintAboveEveryPointerFoundMeansALostPointer) {
  WriterIdentity writer{core::NodeId::new_v7(), 0};
  // Versions 0 to 6 exist and the hint names 6. With p6 deleted, the listing ends at p5 and the
  // probe of p6 misses, which looks just like a namespace at version 5; the hint and the surviving
  // body of version 6 show the difference.
  commit_n(bootstrap(), writer, 6);
  const std::string lost =
      "corrupted artefact at tenants/acme/manifest/pointer/p0000000000000006.json: manifest pointer missing: "
      "manifest/current.json names version 6 but the newest pointer found is version 5 "
      "(tenants/acme/manifest/pointer/p0000000000000006.json is missing); refusing to open an older version over "
      "acknowledged commits";
  // The newest pointer is gone; its body and the hint remain.
  ASSERT_TRUE(memory_->delete_object(manifest_pointer_path(location_, 6)).ok());
  auto r = load_manifest(ns_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), lost);
  // A writer claim publishes nothing over it.
  store_->clear_log();
  // The claim fails with the load's own error, word for word. Had it gone on from version 5, it
  // would have published another version 6 in place of the lost one.
  auto claim = claim_writer(ns_);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().message(), lost);
  EXPECT_TRUE(store_->puts().empty());

  // Pointers 4 and 5 lost as well: the first missing one is named.
  ASSERT_TRUE(memory_->delete_object(manifest_pointer_path(location_, 5)).ok());
  ASSERT_TRUE(memory_->delete_object(manifest_pointer_path(location_, 4)).ok());
  // The newest pointer is now p3, so the path in the error is 3 + 1 = 4 although the hint still
  // names 6. The message thus gives both ends of the gap.
  EXPECT_NE(load_manifest(ns_).error().message().find("pointer/p0000000000000004.json: manifest pointer missing: "
                                                      "manifest/current.json names version 6 but the newest "
                                                      "pointer found is version 3"),
            std::string::npos);

  // A damaged hint (its version raised, no such body) is passed over like
  // any unreadable hint.
  ASSERT_TRUE(memory_->put(current_manifest_path(location_),
                           R"({"version":9,"epoch":0,"manifest_path":"tenants/acme/manifest/v0000000000000009.json"})")
                  .ok());
  // Neither p9 nor a body for version 9 exists, so the hint proves no lost commit and the pointers
  // decide: p0 to p3 remain, hence 3.
  EXPECT_EQ(load().manifest.version, 3u);
}

TEST_F(ManifestProtocol, LoadFallsBackToTheHintWhenNoPointerIsListed) {
  WriterIdentity writer{core::NodeId::new_v7(), 0};
  LoadedManifest l = commit_n(bootstrap(), writer, 9);
  ASSERT_TRUE(memory_->delete_object(manifest_pointer_path(location_, 0)).ok());
  // With p0 deleted and the rest hidden, neither the listing nor the look at p0 finds anything,
  // and so the load turns to the hint, which names version 9.
  store_->hide_from_list = is_pointer;
  EXPECT_EQ(load().manifest.version, 9u);

  // The hint names version 9 whose pointer is gone: the hint itself is read.
  ASSERT_TRUE(memory_->delete_object(manifest_pointer_path(location_, 9)).ok());
  // The hint carries the body path, so the manifest can be read without p9. No pointer was found,
  // hence there is no older version that the load could return by mistake.
  EXPECT_EQ(load().manifest, l.manifest);

  // Listing names a pointer: the hint is never the source, and a hint that
  // does not read is passed over.
  store_->hide_from_list = nullptr;
  ASSERT_TRUE(memory_->put(current_manifest_path(location_), "garbage").ok());
  // Pointers p1 to p8 are listed, p9 is gone and the hint no longer decodes, so nothing the load
  // consults tells of version 9.
  EXPECT_EQ(load().manifest.version, 8u);
}

TEST_F(ManifestProtocol, LoadFailures) {
  auto empty = load_manifest(ns_);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is_store(StoreError::Kind::kNotFound)) << empty.error().message();
  EXPECT_EQ(empty.error().store_error()->path(), "tenants/acme/manifest/current.json");

  // Bootstrap leaves p0 and a hint naming version 0. Each case then overwrites p1, the newest
  // pointer, and the load must report the bad record rather than drop back to p0. The hint stays
  // below p1 and plays no part in the errors.
  bootstrap();
  const ObjectPath p1 = manifest_pointer_path(location_, 1);
  struct Case {
    std::string pointer;
    std::string body;
    std::string message;
  };
  Manifest eleven;
  eleven.version = 11;
  const std::string body11 = encode_manifest(eleven);
  // The body's version is compared with the one the pointer records, not with the one in its file
  // name: the first record sits in p1 but says 12. The path "tenants/acme" is refused because a
  // body has to lie below the root, not be it. In the record without `epoch`, column 13 is the
  // closing brace, where the missing field is noticed.
  const Case cases[] = {
      {R"({"version":12,"epoch":0,"manifest_path":"tenants/acme/manifest/v12.json"})", body11,
       "corrupted artefact at tenants/acme/manifest/v12.json: manifest version 11 does not match pointer version 12"},
      {R"({"version":1,"epoch":0,"manifest_path":"tenants/acme/manifest/gone.json"})", "",
       "corrupted artefact at tenants/acme/manifest/gone.json: manifest body named by pointer version 1 is missing"},
      {R"({"version":1,"epoch":0,"manifest_path":"tenants/other/manifest/v1.json"})", "",
       "corrupted artefact at tenants/acme/manifest/pointer/p0000000000000001.json: manifest path "
       "tenants/other/manifest/v1.json lies outside the namespace root tenants/acme"},
      // ".." is a segment name here, never a step out of the root.
      {R"({"version":1,"epoch":0,"manifest_path":"tenants/acme/../other/v1.json"})", "",
       "corrupted artefact at tenants/acme/%2E%2E/other/v1.json: manifest body named by pointer version 1 is missing"},
      {R"({"version":1,"epoch":0,"manifest_path":"tenants/acme"})", "",
       "corrupted artefact at tenants/acme/manifest/pointer/p0000000000000001.json: manifest path "
       "tenants/acme lies outside the namespace root tenants/acme"},
      {R"({"version":1})", "",
       "corrupted artefact at tenants/acme/manifest/pointer/p0000000000000001.json: json error: missing field `epoch` "
       "at line 1 column 13"},
      {R"({"version":1,"epoch":0,"manifest_path":"tenants/acme/manifest/bad.json"})", "{}",
       "corrupted artefact at tenants/acme/manifest/bad.json: json error: missing field `version` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(memory_->put(p1, c.pointer).ok());
    // The case's own pointer says where its body goes. A record that does not decode names no
    // place, and a case without a body leaves the path unwritten.
    auto pointer = decode_manifest_pointer(c.pointer);
    if (pointer.ok() && !c.body.empty()) {
      ASSERT_TRUE(memory_->put(object_path_from_text(pointer->manifest_path), c.body).ok());
    }
    auto r = load_manifest(ns_);
    ASSERT_FALSE(r.ok()) << c.pointer;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ManifestProtocol, ProbeGivesUpAfterItsStepLimit) {
  // The loop includes its bound, so it writes 8193 pointers, p0 to p8192. Nothing is listed, so
  // the load finds p0 and then makes 8192 probes, all hits; with one pointer fewer the last probe
  // would miss. The content "x" is no valid pointer, yet the error is the stale one, as the limit
  // strikes before a pointer is decoded.
  for (uint64_t v = 0; v <= kPointerProbeLimit; ++v) ASSERT_TRUE(memory_->put(manifest_pointer_path(location_, v), "x").ok());
  store_->hide_from_list = is_pointer;
  auto r = load_manifest(ns_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::kPointerResolveStale);
}

TEST_F(ManifestProtocol, CommitChecksComeFirst) {
  LoadedManifest base = bootstrap();
  const core::Uuid id = core::NodeId::new_v7();
  Manifest skip = base.manifest;
  skip.version = 2;
  Manifest regress = next_manifest(base.manifest, id);
  // This base exists only in memory. The stored namespace stays at epoch 0, so the epoch 5 in the
  // messages comes from the base passed in.
  LoadedManifest epoch5 = base;
  epoch5.manifest.epoch = 5;
  regress.epoch = 4;
  struct Case {
    WriterIdentity writer;
    const LoadedManifest* base;
    Manifest next;
    std::string message;
  };
  // The second and third cases pass the same manifest, which falls from epoch 5 to 4, and differ
  // only in the writer. Writer epoch 5 matches the base, so the falling epoch is reported; writer
  // epoch 4 is behind it, and then the fence is reported first.
  const Case cases[] = {
      {{id, 0}, &base, skip, "invariant violation: new manifest version 2 must be 1 (base + 1)"},
      {{id, 5}, &epoch5, regress, "invariant violation: new epoch e4 cannot regress below base epoch e5"},
      {{id, 4}, &epoch5, regress, "writer fenced: local epoch 4, current epoch 5"},
  };
  for (const Case& c : cases) {
    store_->clear_log();
    auto r = commit_manifest(ns_, c.writer, *c.base, c.next);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // A refused commit must not leave even an orphan body, so the log has to be empty.
    EXPECT_TRUE(store_->puts().empty());
  }
}

TEST_F(ManifestProtocol, CommitPublishesTheNextVersion) {
  LoadedManifest base = bootstrap();
  const WriterIdentity writer{core::NodeId::new_v7(), 0};
  Manifest next = next_manifest(base.manifest, writer.writer_id);
  next.wal_segments.push_back({1, wal_segment_path(location_, 1).text(), 3});
  store_->clear_log();
  auto r = commit_manifest(ns_, writer, base, next);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(store_->puts(), (std::vector<std::string>{"tenants/acme/manifest/v0000000000000001.json",
                                                      "tenants/acme/manifest/pointer/p0000000000000001.json",
                                                      "tenants/acme/manifest/current.json"}));
  EXPECT_EQ(read(current_manifest_path(location_)), read(manifest_pointer_path(location_, 1)));
  EXPECT_EQ(load().manifest, next);

  // The same base again: the version is published by now.
  auto lost = commit_manifest(ns_, writer, base, next_manifest(base.manifest, writer.writer_id));
  ASSERT_FALSE(lost.ok());
  // The epochs still match, so this is a lost race and not a fenced writer. The base is version 0
  // and p1 exists, hence expected 0, found 1.
  EXPECT_EQ(lost.error().message(), "manifest commit lost CAS race; expected version 0, found 1");
}

TEST_F(ManifestProtocol, NextManifestCopiesTheBase) {
  Manifest base;
  base.version = 9;
  base.epoch = 3;
  base.label_dict = core::NameInterner::name_positions({"A"});
  base.text_indexes.push_back({"t", "A", {"x"}});
  const core::Uuid id = core::NodeId::new_v7();
  // The version, writer and creation time are new, while the epoch is copied, since raising it
  // belongs to a claim. A field that was not carried over would vanish from the namespace with the
  // next commit.
  Manifest next = next_manifest(base, id);
  EXPECT_EQ(next.version, 10u);
  EXPECT_EQ(next.epoch, 3u);
  EXPECT_EQ(next.writer_id, id);
  EXPECT_EQ(next.label_dict, base.label_dict);
  EXPECT_EQ(next.text_indexes, base.text_indexes);
  EXPECT_GT(next.created_at, base.created_at);
}

TEST_F(ManifestProtocol, ClaimRaisesTheEpochAndFencesTheOldWriter) {
  bootstrap();
  auto first = claim_writer(ns_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // A claim publishes a version of its own: bootstrap is version 0 at epoch 0, the first claim
  // version 1 at epoch 1, the second version 2 at epoch 2.
  EXPECT_EQ(first->manifest.manifest.epoch, 1u);
  EXPECT_EQ(first->identity.epoch, 1u);
  // The manifest a claim publishes does not carry the new writer's id, so ownership cannot be read
  // from `writer_id`; the epoch is what counts.
  EXPECT_NE(first->manifest.manifest.writer_id, first->identity.writer_id);

  auto second = claim_writer(ns_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->manifest.manifest.epoch, 2u);

  const LoadedManifest& stale = first->manifest;
  // The first writer's base is version 1, and version 2 is already taken by the second claim. The
  // epoch has moved as well, and that is what gets reported, not a lost race.
  auto fenced = commit_manifest(ns_, first->identity, stale, next_manifest(stale.manifest, first->identity.writer_id));
  ASSERT_FALSE(fenced.ok());
  EXPECT_EQ(fenced.error().message(), "writer fenced: local epoch 1, current epoch 2");
  EXPECT_EQ(load().manifest.version, 2u);
}

// An orphan body (a publication that died after writing it) must not block
// the version: neither a commit nor a claim may fail for ever on it.
TEST_F(ManifestProtocol, OrphanBodiesNeverBlockAVersion) {
  LoadedManifest base = bootstrap();
  ASSERT_TRUE(memory_->put(manifest_body_path(location_, 1), "orphan").ok());
  auto claimed = claim_writer(ns_);
  ASSERT_TRUE(claimed.ok()) << claimed.error().message();
  EXPECT_EQ(claimed->manifest.manifest.version, 1u);
  EXPECT_EQ(read(manifest_body_path(location_, 1)), "orphan");
  // The claim took version 1 under a different body path and recorded that path in its pointer. A
  // reader must therefore follow the pointer and not derive the body path from the version.
  EXPECT_NE(claimed->manifest.pointer.manifest_path, manifest_body_path(location_, 1).text());
  EXPECT_EQ(load().manifest, claimed->manifest.manifest);

  ASSERT_TRUE(memory_->put(manifest_body_path(location_, 2), "orphan").ok());
  LoadedManifest after = commit_n(claimed->manifest, claimed->identity, 1);
  EXPECT_EQ(load().manifest.version, 2u);
  EXPECT_EQ(load().manifest, after.manifest);
}

// Each injected failure leaves the namespace openable at the newest
// published version, and nothing published is lost.
TEST_F(ManifestProtocol, FailedPublicationsLeaveTheNamespaceOpenable) {
  LoadedManifest base = bootstrap();
  const WriterIdentity writer{core::NodeId::new_v7(), 0};
  struct Case {
    std::string name;
    // `before` selects puts that fail without storing anything, `after` puts that store the object
    // and still report failure.
    TestStore::PathTest before, after;
    bool published;  // whether the version exists although the put failed
    bool reported_ok;
  };
  auto body = [](const ObjectPath& p) { return named(p, "v"); };
  auto pointer = [](const ObjectPath& p) { return is_pointer(p); };
  auto hint = [](const ObjectPath& p) { return named(p, "current.json"); };
  // The pointer put draws the line: a version is published when its pointer was stored, whatever
  // was reported. A failed hint does not fail the commit, because a load can do without it. When a
  // written pointer is reported failed, the commit returns an error although the version stands,
  // so a caller must load again before going on.
  const Case cases[] = {
      {"body write fails", body, nullptr, false, false},
      {"written body reported failed", nullptr, body, false, false},
      {"pointer write fails", pointer, nullptr, false, false},
      {"written pointer reported failed", nullptr, pointer, true, false},
      {"hint write fails", hint, nullptr, true, true},
      {"written hint reported failed", nullptr, hint, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->fail_put_before = c.before;
    store_->fail_put_after = c.after;
    Manifest next = next_manifest(base.manifest, writer.writer_id);
    // The case name goes into the label dictionary to set this manifest apart, so the comparison
    // below shows that this very commit was published.
    ASSERT_TRUE(next.label_dict.intern(c.name).ok());
    auto r = commit_manifest(ns_, writer, base, next);
    // The hooks are cleared first, for the follow-up commit writes through the same store.
    store_->fail_put_before = nullptr;
    store_->fail_put_after = nullptr;
    EXPECT_EQ(r.ok(), c.reported_ok);
    LoadedManifest now = load();
    // From version 0, the first three cases publish nothing and only their follow-up commits
    // count, giving 1, 2 and 3. The last three count twice, giving 5, 7 and 9.
    EXPECT_EQ(now.manifest.version, base.manifest.version + (c.published ? 1 : 0));
    if (c.published) {
      EXPECT_EQ(now.manifest, next);
    }
    // The writer carries on from what is published, and its next commit works.
    base = commit_n(now, writer, 1);
    // Where a body was stored without its pointer, the follow-up commit took the same version
    // number past the orphan left there.
    EXPECT_EQ(load().manifest, base.manifest);
  }
}

TEST_F(ManifestProtocol, ConcurrentClaimsFromThreadsRaiseTheEpochOncePerWinner) {
  bootstrap();
  constexpr int kClaimers = 6;
  // Each thread writes only its own slot, and the vector is not resized while they run, so the
  // slots need no lock. The two counters are shared and hence atomic. Joining the threads orders
  // their writes before the reads below.
  std::vector<std::optional<ClaimedWriter>> winners(kClaimers);
  std::atomic<int> fenced{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i) {
    threads.emplace_back([&, i] {
      auto r = claim_writer(ns_);
      if (r.ok()) {
        winners[i] = std::move(r).value();
      } else if (r.error().kind() == StorageError::Kind::kFenced) {
        ++fenced;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  int won = 0;
  for (const auto& w : winners) won += w.has_value();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(won + fenced.load(), kClaimers);
  LoadedManifest now = load();
  // Bootstrap left epoch 0 and each win adds one, so with 4 winners out of 6 the epoch is 4 and
  // the other 2 claims were fenced.
  EXPECT_EQ(now.manifest.epoch, static_cast<uint64_t>(won));
  // Every winner but the last is fenced on its next publication.
  for (const auto& w : winners) {
    if (!w || w->identity.epoch == now.manifest.epoch) continue;
    // The base is the newest manifest and the next version is right, so only the writer's old
    // epoch can refuse this commit.
    auto r = commit_manifest(ns_, w->identity, now, next_manifest(now.manifest, w->identity.writer_id));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::kFenced);
  }
}

TEST(ManifestProtocolFile, SecondProcessClaimFencesTheFirstWriter) {
  namespace fs = std::filesystem;
  const testing::ScratchDir scratch("velkor-claim");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path dir = scratch.path() / "store";
  const std::string uri = "file://" + dir.string() + "?ns=acme";
  auto opened = open_store_uri(uri, IoPool::create(2));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ASSERT_TRUE(bootstrap_namespace(*opened, core::NodeId::new_v7()).ok());
  auto first = claim_writer(*opened);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->identity.epoch, 1u);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // fork copies only the calling thread, so threads of the parent's pool would not exist here.
    // The child opens its own store without a pool and leaves `opened` alone.
    auto own = open_store_uri(uri, nullptr);
    // _Exit ends the child without running destructors or exit handlers, which belong to the
    // parent's test run. Code 2 is a failed open, 3 a failed claim or an epoch other than 2.
    if (!own.ok()) std::_Exit(2);
    auto claimed = claim_writer(*own);
    std::_Exit(claimed.ok() && claimed->identity.epoch == 2 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a process that exited, so a child killed by a signal must
  // be caught here.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  const LoadedManifest& stale = first->manifest;
  // `opened` saw epoch 1 last, so the commit has to consult the store again to learn of the
  // child's epoch 2.
  auto r = commit_manifest(*opened, first->identity, stale, next_manifest(stale.manifest, first->identity.writer_id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "writer fenced: local epoch 1, current epoch 2");

  // Racing claims from two processes: each ends claimed or fenced, and the
  // epoch rises once per winner.
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = open_store_uri(uri, nullptr);
    auto claimed = claim_writer(*own);
    if (!claimed.ok() && claimed.error().kind() != StorageError::Kind::kFenced) {
      // The child's assertions would not reach the parent, so an unexpected error is printed.
      // stderr is unbuffered, so the text does not depend on a flush at exit.
      std::fprintf(stderr, "child claim: %s\n", claimed.error().message().c_str());
    }
    // Code 0 means claimed, 1 fenced and 3 any other error; the parent accepts the first two.
    std::_Exit(claimed.ok() ? 0 : claimed.error().kind() == StorageError::Kind::kFenced ? 1 : 3);
  }
  auto mine = claim_writer(*opened);
  // The child is reaped before `mine` is judged, as a failed ASSERT returns at once and would
  // leave it behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3);
  ASSERT_TRUE(mine.ok() || mine.error().kind() == StorageError::Kind::kFenced) << mine.error().message();
  const int won = (mine.ok() ? 1 : 0) + (WEXITSTATUS(status) == 0 ? 1 : 0);
  EXPECT_GE(won, 1);
  // The epoch stood at 2 before the race. One winner makes it 3; two, one after the other, make it
  // 4.
  EXPECT_EQ(load_manifest(*opened)->manifest.epoch, 2u + static_cast<uint64_t>(won));
}

}  // namespace
}  // namespace velkor::storage
