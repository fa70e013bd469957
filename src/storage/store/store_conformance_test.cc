// The behaviour every ObjectStore back end must show; each back end
// instantiates StoreConformance in its own test file.
#include "storage/store/store_conformance.h"

#include <atomic>
#include <random>
#include <thread>

namespace velkor::storage {

// A null store skips the test here: GoogleTest does not run the body after a skip in SetUp, so the
// cases may use store_ without a null check and root_ may stay unset. Two random draws make up the
// root segment, which keeps runs that share one bucket apart.
void StoreConformance::SetUp() {
  store_ = GetParam().make();
  if (!store_) GTEST_SKIP() << GetParam().name << " is not available";
  std::random_device rd;
  root_ = ObjectPath::from_segments({"conformance-" + std::to_string(rd()) + std::to_string(rd())});
}

// Adds one child per "/"-separated piece, so "l/b" becomes root_, then "l", then "b". The pieces
// go to child() raw.
ObjectPath StoreConformance::path(std::string_view rel) const {
  ObjectPath p = root_;
  size_t start = 0;
  // The test is <= so that the piece after the last slash is taken too: for "a/b" start runs 0, 2,
  // 4 and the loop ends at 4 > 3. An empty rel still makes one child() call, with an empty piece.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    p = p.child(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return p;
}

PutResult StoreConformance::put(std::string_view rel, std::string_view data) {
  auto r = store_->put(path(rel), data);
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
  // After a failure the caller goes on with an empty PutResult.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : PutResult{};
}

namespace {

// Keeps the order of the listing, so a comparison with the result checks the order as well as the
// members.
std::vector<std::string> texts(const std::vector<ObjectMeta>& metas) {
  std::vector<std::string> out;
  for (const ObjectMeta& m : metas) out.push_back(m.location.text());
  return out;
}

TEST_P(StoreConformance, PutThenGetReturnsBytesAndMeta) {
  PutResult written = put("a/b.bin", "hello");
  auto got = store_->get(path("a/b.bin"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->bytes, "hello");
  EXPECT_EQ(got->meta.location, path("a/b.bin"));
  EXPECT_EQ(got->meta.size, 5u);
  // Presence is asserted first, since two absent tags would compare equal on the next line and
  // hide a store that reports none.
  ASSERT_TRUE(got->meta.e_tag.has_value());
  EXPECT_EQ(got->meta.e_tag, written.e_tag);
  // One-sided: a factory that claims versions must report one, while a factory that does not is
  // left unchecked.
  if (GetParam().reports_versions) {
    EXPECT_TRUE(written.version.has_value());
  }

  // head must agree with the put about size and tag, because callers take the tag for a later
  // conditional update from either.
  auto head = store_->head(path("a/b.bin"));
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->size, 5u);
  EXPECT_EQ(head->e_tag, written.e_tag);

  // An empty object is an object.
  put("empty", "");
  auto empty = store_->get(path("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->bytes, "");
}

TEST_P(StoreConformance, MissingObjectIsNotFound) {
  // Runs the same lookup as a full get and as a head, so both must fail with the same kind and
  // path.
  for (bool head : {false, true}) {
    GetOptions options;
    options.head = head;
    auto got = store_->get(path("nope"), options);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), StoreError::Kind::kNotFound) << got.error().message();
    EXPECT_EQ(got.error().path(), path("nope").text());
  }
  // Deleting what is not there succeeds, so a delete can be repeated without special handling. A
  // copy, in contrast, needs its source.
  EXPECT_TRUE(store_->delete_object(path("nope")).ok());
  auto copied = store_->copy(path("nope"), path("other"));
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().kind(), StoreError::Kind::kNotFound);
}

TEST_P(StoreConformance, RangedGets) {
  put("r", "0123456789");
  struct Case {
    GetRange range;
    std::string bytes;
    uint64_t start;
  };
  // Ends are exclusive and clamped to the 10 bytes: bounded(8, 99) gives bytes 8 and 9. last(3)
  // starts at 10 - 3 = 7, last(99) takes the whole object, and bounded(4, 4) is a valid empty
  // answer.
  const Case cases[] = {
      {GetRange::bounded(2, 5), "234", 2},  {GetRange::bounded(0, 10), "0123456789", 0},
      {GetRange::bounded(8, 99), "89", 8},  {GetRange::from(7), "789", 7},
      {GetRange::last(3), "789", 7},        {GetRange::last(99), "0123456789", 0},
      {GetRange::bounded(4, 4), "", 4},
  };
  for (const Case& c : cases) {
    GetOptions options;
    options.range = c.range;
    auto got = store_->get(path("r"), options);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->bytes, c.bytes);
    EXPECT_EQ(got->range_start, c.start);
    // meta.size stays the size of the whole object, however few bytes the range returned;
    // range_start says where those bytes begin.
    EXPECT_EQ(got->meta.size, 10u);
  }
  GetOptions beyond;
  // 11 is the first start that must fail on 10 bytes. A start equal to the size is still an empty
  // range under resolve_range.
  beyond.range = GetRange::from(11);
  auto bad = store_->get(path("r"), beyond);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::kGeneric);
  auto via_helper = store_->get_range(path("r"), 1, 3);
  ASSERT_TRUE(via_helper.ok());
  EXPECT_EQ(*via_helper, "12");
}

TEST_P(StoreConformance, CreateIfAbsentRefusesAnExistingObject) {
  auto first = store_->put(path("c"), "one", PutOptions{PutMode::create()});
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = store_->put(path("c"), "two", PutOptions{PutMode::create()});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), StoreError::Kind::kAlreadyExists) << second.error().message();
  EXPECT_EQ(second.error().path(), path("c").text());
  // The refused put must also leave the stored bytes alone, not just report an error.
  EXPECT_EQ(store_->get(path("c"))->bytes, "one");
}

TEST_P(StoreConformance, OverwriteChangesEntityTag) {
  // The two texts differ in length as well as in content, so a tag derived from the size changes
  // here too.
  PutResult one = put("o", "one");
  PutResult two = put("o", "two!");
  EXPECT_NE(one.e_tag, two.e_tag);
  EXPECT_EQ(store_->get(path("o"))->bytes, "two!");
}

TEST_P(StoreConformance, UpdateMatchesEntityTag) {
  PutResult one = put("u", "one");
  // The version is left out, so the entity tag alone decides the match.
  auto updated = store_->put(path("u"), "two", PutOptions{PutMode::update({one.e_tag, std::nullopt})});
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_NE(updated->e_tag, one.e_tag);
  // The tag returned by the update is the one now stored, which lets a caller chain the next
  // update without another head.
  EXPECT_EQ(store_->head(path("u"))->e_tag, updated->e_tag);

  // Reuses the tag from before the update, as a writer that missed the change would. It must lose,
  // and "two" must survive.
  auto stale = store_->put(path("u"), "three", PutOptions{PutMode::update({one.e_tag, std::nullopt})});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), StoreError::Kind::kPrecondition) << stale.error().message();
  EXPECT_EQ(store_->get(path("u"))->bytes, "two");

  // An update of a missing object is a failed precondition, not kNotFound, and it must not create
  // the object.
  auto missing = store_->put(path("absent"), "x", PutOptions{PutMode::update({one.e_tag, std::nullopt})});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::kPrecondition);
  EXPECT_FALSE(store_->head(path("absent")).ok());
}

TEST_P(StoreConformance, GetConditionsOnEntityTag) {
  PutResult one = put("g", "x");
  GetOptions match;
  match.if_match = one.e_tag;
  EXPECT_TRUE(store_->get(path("g"), match).ok());
  // Only the condition changes; the same options passed a moment ago with the real tag.
  match.if_match = "other";
  auto failed = store_->get(path("g"), match);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::kPrecondition);
  // Fresh options: with the old if_match still set, check_get_conditions would report
  // kPrecondition before it looked at if_none_match.
  GetOptions none_match;
  none_match.if_none_match = one.e_tag;
  auto unmodified = store_->get(path("g"), none_match);
  ASSERT_FALSE(unmodified.ok());
  EXPECT_EQ(unmodified.error().kind(), StoreError::Kind::kNotModified);
}

TEST_P(StoreConformance, DeleteRemovesTheObject) {
  put("d", "x");
  ASSERT_TRUE(store_->delete_object(path("d")).ok());
  EXPECT_EQ(store_->head(path("d")).error().kind(), StoreError::Kind::kNotFound);
}

TEST_P(StoreConformance, ListingsBySegmentPrefixOffsetAndDelimiter) {
  // The names probe the borders of the prefix "l": "lx/no" shares its first letter but not its
  // segment, and "l/b-x" does the same one level down for "l/b".
  for (const char* rel : {"l/a", "l/b/1", "l/b/2", "l/b-x", "l/c/d/e", "lx/no"}) put(rel, "v");
  auto all = store_->list(path("l"));
  ASSERT_TRUE(all.ok());
  // Listings come in byte order of the full text. "-" (0x2D) sorts before "/" (0x2F), which puts
  // "l/b-x" ahead of "l/b/1".
  EXPECT_EQ(texts(*all), (std::vector<std::string>{path("l/a").text(), path("l/b-x").text(),
                                                   path("l/b/1").text(), path("l/b/2").text(),
                                                   path("l/c/d/e").text()}));
  EXPECT_EQ((*all)[0].size, 1u);

  // The prefix is whole segments: "l/b" does not take "l/b-x".
  auto b = store_->list(path("l/b"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(texts(*b), (std::vector<std::string>{path("l/b/1").text(), path("l/b/2").text()}));

  // The offset is exclusive and compared in the same order: "l/b/1" itself is left out, and so is
  // "l/b-x", which sorts before it.
  auto after = store_->list_with_offset(path("l"), path("l/b/1"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(texts(*after), (std::vector<std::string>{path("l/b/2").text(), path("l/c/d/e").text()}));

  // Objects directly below "l" are listed; deeper ones fold into one prefix per next segment.
  // "l/b/1" and "l/b/2" give a single "l/b", and "l/c/d/e" gives "l/c", not "l/c/d".
  auto level = store_->list_with_delimiter(path("l"));
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(texts(level->objects), (std::vector<std::string>{path("l/a").text(), path("l/b-x").text()}));
  std::vector<std::string> prefixes;
  for (const ObjectPath& p : level->common_prefixes) prefixes.push_back(p.text());
  EXPECT_EQ(prefixes, (std::vector<std::string>{path("l/b").text(), path("l/c").text()}));

  // A prefix that matches nothing is an empty success, not kNotFound.
  auto nothing = store_->list(path("void"));
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
}

TEST_P(StoreConformance, EncodedSegmentsRoundTrip) {
  // ".." is a plain segment name here. A store that took it for the parent directory, or decoded
  // "%25" once too often, would list a location different from `odd`.
  ObjectPath odd = root_.child("a b%25#?").child("..").child("é");
  ASSERT_TRUE(store_->put(odd, "x").ok());
  auto listed = store_->list(root_);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].location, odd);
  EXPECT_EQ(store_->get(odd)->bytes, "x");
}

TEST_P(StoreConformance, CopyOverwritesTheTarget) {
  put("from", "source");
  put("to", "old");
  ASSERT_TRUE(store_->copy(path("from"), path("to")).ok());
  EXPECT_EQ(store_->get(path("to"))->bytes, "source");
  // A copy leaves its source in place, unlike a rename.
  EXPECT_EQ(store_->get(path("from"))->bytes, "source");
}

TEST_P(StoreConformance, DeleteStreamReportsEveryPath) {
  put("d/a", "1");
  put("d/b", "2");
  put("keep", "3");
  // The middle path was never written. It still gets its own successful result, so the results
  // line up with the paths asked for.
  auto results = store_->delete_stream({path("d/a"), path("never"), path("d/b")});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
  auto listed = store_->list(root_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(texts(*listed), (std::vector<std::string>{path("keep").text()}));
  // No paths give no results, not an error.
  EXPECT_TRUE(store_->delete_stream({}).empty());
}

TEST_P(StoreConformance, GetRangesCutsEachRangeInTheOrderAsked) {
  std::string data;
  // Neighbouring bytes differ, so an answer cut a few bytes off its place shows up; one repeated
  // letter would hide that.
  for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
  // Far apart ranges take gets of their own; the object is small, so keep
  // the far one beyond the coalescing gap by making the object large.
  std::string big = data + std::string(ObjectStore::kRangeCoalesceGap + 100, 'z') + "END";
  put("r", big);
  // Offset of the "E" of "END", the last three bytes.
  const uint64_t end_at = big.size() - 3;
  struct Case {
    std::vector<ByteRange> ranges;
    std::vector<std::string> expected;
  };
  // Answers follow the order of the request, not of the offsets: {100, 110} comes before {0, 3},
  // and the overlapping {105, 120} is returned in full. {7, 7} must still yield an entry, an empty
  // one.
  const Case cases[] = {
      {{}, {}},
      {{{5, 9}}, {data.substr(5, 4)}},
      {{{100, 110}, {0, 3}, {105, 120}}, {data.substr(100, 10), data.substr(0, 3), data.substr(105, 15)}},
      {{{end_at, end_at + 10}, {7, 7}, {2, 4}}, {"END", "", data.substr(2, 2)}},  // the end is cut to the size
  };
  for (const Case& c : cases) {
    auto got = store_->get_ranges(path("r"), c.ranges);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
  // Ranges whose answers are cut from the object's bytes here: every
  // back end joins (or not) by its own gap, and none may show it.
  const uint64_t size = big.size();
  const uint64_t z = data.size();  // first byte of the long run of 'z'
  // An entry needs at least one range, since the failure message below reads asked.front(); the
  // empty request is covered above.
  const std::vector<ByteRange> spans[] = {
      {{10, 20}, {end_at, size}},                           // far apart
      {{10, 20}, {z + 5000, z + 5010}, {size - 1, size}},   // apart by more than a page, less than a MiB
      {{0, 10}, {4106, 4110}}, {{0, 10}, {4107, 4110}},     // a gap of a page, and one byte more
      {{0, 5}, {5, 10}, {10, 26}},                          // adjacent
      {{50, 150}, {0, 100}, {10, 20}, {10, 20}},            // overlapping, nested, repeated
      {{z - 2, z + 2}, {size - 3, size + 7}, {size, size}}, // across a boundary; at the end, past it, empty at it
      {{2999, 2999}, {0, size}},                            // empty, and the whole object
  };
  for (const std::vector<ByteRange>& asked : spans) {
    std::vector<std::string> expected;
    // Clamps as the store must: {size - 3, size + 7} gives 3 bytes, and {size, size} gives an
    // empty text, as substr accepts a position equal to the length.
    for (const ByteRange& r : asked) expected.push_back(big.substr(r.start, std::min(r.end, size) - r.start));
    auto got = store_->get_ranges(path("r"), asked);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, expected) << "first range [" << asked.front().start << ", " << asked.front().end << ")";
  }
  // An object written again (a pointer) is read as it is now, never as it was.
  put("pointer", "first version of the pointer");
  // This first read gives a back end the chance to keep something about the object, such as its
  // size or an open handle, which the next put makes stale.
  ASSERT_TRUE(store_->get_ranges(path("pointer"), {{0, 5}, {6, 13}}).ok());
  put("pointer", "v2:0123456789");
  auto again = store_->get_ranges(path("pointer"), {{0, 5}, {6, 13}, {3, 100}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The new text has 13 bytes: [0, 5) is "v2:01", [6, 13) is "3456789", and [3, 100) is cut at 13.
  EXPECT_EQ(*again, (std::vector<std::string>{"v2:01", "3456789", "0123456789"}));
  put("pointer", "v3");
  // The first range is still valid on the 2 bytes of "v3", but one bad range fails the whole call;
  // no partial answer is returned.
  EXPECT_FALSE(store_->get_ranges(path("pointer"), {{0, 2}, {6, 13}}).ok());  // now past the end
  EXPECT_FALSE(store_->get_ranges(path("r"), {{9, 5}}).ok());
  // Starts one byte past the end. A start at big.size() itself was accepted above as an empty
  // range.
  EXPECT_FALSE(store_->get_ranges(path("r"), {{0, 1}, {big.size() + 1, big.size() + 2}}).ok());
  EXPECT_EQ(store_->get_ranges(path("missing"), {{0, 1}}).error().kind(), StoreError::Kind::kNotFound);
}

TEST_P(StoreConformance, RenameMovesAndOverwrites) {
  put("from", "source");
  put("to", "old");
  ASSERT_TRUE(store_->rename(path("from"), path("to")).ok());
  EXPECT_EQ(store_->get(path("to"))->bytes, "source");
  EXPECT_EQ(store_->head(path("from")).error().kind(), StoreError::Kind::kNotFound);
  // The source is gone after the first rename, so a second one fails and must not leave an empty
  // target behind.
  EXPECT_EQ(store_->rename(path("from"), path("again")).error().kind(), StoreError::Kind::kNotFound);
  EXPECT_EQ(store_->head(path("again")).error().kind(), StoreError::Kind::kNotFound);
}

TEST_P(StoreConformance, MultipartBecomesVisibleOnlyOnComplete) {
  auto upload = store_->put_multipart(path("m"));
  ASSERT_TRUE(upload.ok()) << upload.error().message();
  // Cloud stores need parts of several MiB except the last; keep one large
  // first part so every back end accepts the upload.
  std::string big(5 * 1024 * 1024, 'a');
  ASSERT_TRUE((*upload)->put_part(big).ok());
  ASSERT_TRUE((*upload)->put_part("tail").ok());
  // Both parts are uploaded, but the object must stay invisible until complete() publishes it.
  EXPECT_EQ(store_->head(path("m")).error().kind(), StoreError::Kind::kNotFound);
  auto done = (*upload)->complete();
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto got = store_->get(path("m"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->bytes, big + "tail");

  auto aborted = store_->put_multipart(path("n"));
  ASSERT_TRUE(aborted.ok());
  ASSERT_TRUE((*aborted)->put_part("x").ok());
  ASSERT_TRUE((*aborted)->abort().ok());
  EXPECT_EQ(store_->head(path("n")).error().kind(), StoreError::Kind::kNotFound);
  // Lists the whole root, so staging data left by the finished or the aborted upload would show up
  // as an extra entry.
  auto listed = store_->list(root_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(texts(*listed), (std::vector<std::string>{path("m").text()}));
}

// A create-if-absent upload: nothing is visible before completion; it
// creates a missing object; completed over an object that appeared
// meanwhile it fails with already-exists and leaves that object as it
// was. Small uploads (one part below the cloud part size) follow the same
// rules, and so do uploads marked as seldom read (which a local store
// writes past the page cache).
TEST_P(StoreConformance, CreateIfAbsentMultipartNeverReplacesAnObject) {
  const std::string big(5 * 1024 * 1024 + 1, 'b');
  for (bool small : {false, true}) {
    SCOPED_TRACE(small ? "small" : "large");
    const std::string name = small ? "cs" : "cl";
    const std::string first = small ? "x" : big;
    // seldom_read is on for the large upload and off for the small one, so both ways of writing
    // are covered.
    auto upload = store_->put_multipart_opts(path(name), PutOptions{PutMode::create(), /*seldom_read=*/!small});
    ASSERT_TRUE(upload.ok()) << upload.error().message();
    ASSERT_TRUE((*upload)->put_part(first).ok());
    ASSERT_TRUE((*upload)->put_part("tail").ok());
    EXPECT_EQ(store_->head(path(name)).error().kind(), StoreError::Kind::kNotFound);
    auto done = (*upload)->complete();
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(store_->get(path(name))->bytes, first + "tail");

    // The object exists before the upload starts, or appears before it completes.
    for (bool appears_meanwhile : {false, true}) {
      SCOPED_TRACE(appears_meanwhile ? "appears meanwhile" : "exists before");
      const std::string taken = name + (appears_meanwhile ? "-later" : "-before");
      if (!appears_meanwhile) put(taken, "theirs");
      auto racing = store_->put_multipart_opts(path(taken), PutOptions{PutMode::create()});
      // Starting must succeed even when the object already exists; the conflict is reported by
      // complete() alone.
      ASSERT_TRUE(racing.ok()) << racing.error().message();
      ASSERT_TRUE((*racing)->put_part(first).ok());
      // Written between two parts, after the upload began, so a check made only at the start of
      // the upload would miss it.
      if (appears_meanwhile) put(taken, "theirs");
      ASSERT_TRUE((*racing)->put_part("mine").ok());
      auto lost = (*racing)->complete();
      ASSERT_FALSE(lost.ok());
      EXPECT_EQ(lost.error().kind(), StoreError::Kind::kAlreadyExists) << lost.error().message();
      EXPECT_EQ(store_->get(path(taken))->bytes, "theirs");
    }
  }
  auto dropped = store_->put_multipart_opts(path("dropped"), PutOptions{PutMode::create()});
  ASSERT_TRUE(dropped.ok());
  ASSERT_TRUE((*dropped)->put_part(big).ok());
  // Destroys the upload handle without complete() or abort(). That must not publish the part
  // already sent.
  dropped->reset();
  EXPECT_EQ(store_->head(path("dropped")).error().kind(), StoreError::Kind::kNotFound);
  auto listed = store_->list(root_);
  ASSERT_TRUE(listed.ok());
  // The lost and dropped uploads leave no entry of their own: the "-before" and "-later" names are
  // the objects put directly.
  EXPECT_EQ(texts(*listed), (std::vector<std::string>{path("cl").text(), path("cl-before").text(),
                                                      path("cl-later").text(), path("cs").text(),
                                                      path("cs-before").text(), path("cs-later").text()}));
}

TEST_P(StoreConformance, ExactlyOneConcurrentCreateWins) {
  constexpr int kWriters = 8;
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto r = store_->put(path("race"), "writer" + std::to_string(i), PutOptions{PutMode::create()});
      if (r.ok()) {
        ++won;
      } else if (r.error().kind() == StoreError::Kind::kAlreadyExists) {
        // Any other error raises neither counter, so the count of losers below also proves that
        // each of them failed with kAlreadyExists.
        ++lost;
      }
    });
  }
  // The joins come before the counters are read, so all eight attempts have ended by then.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kWriters - 1);
  auto got = store_->get(path("race"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->bytes.rfind("writer", 0), 0u);
}

}  // namespace
}  // namespace velkor::storage
