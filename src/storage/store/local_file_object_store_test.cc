/*
 * Runs the shared conformance suite over the plain and the wrapped local store, then tests what
 * the wrapper adds: the lock file, version-matched updates, filtered listings and paths fixed to
 * the canonical root. Each fixture test gets its own temporary directory, a pool made with 2 and a
 * store that shows its root as "./data". Objects live under ns/, so tests can also inspect,
 * replace or plant the files behind the store's back. The last test forks, and parent and child
 * compete for one counter.
 */
#include "storage/store/local_file_object_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "storage/store/store_conformance.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {
namespace {
namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velkor-store-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it is given the string's own
    // mutable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code form does not throw on a file system error, which matters inside a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opens the wrapped store the way a file:// URI does (.velkor created first).
std::shared_ptr<LocalFileObjectStore> open_local(const fs::path& dir, std::shared_ptr<IoPool> pool,
                                                 std::string as_given = "") {
  // Taking the lock creates cas.lock but not the directory around it, so without this step every
  // version-matched update would fail.
  fs::create_directories(dir / ".velkor");
  // With sync_files on, the wrapped store flushes file contents itself and sync_written has only
  // the directories left to do.
  auto inner = LocalFileSystemStore::open(dir, /*sync_files=*/true, pool);
  EXPECT_TRUE(inner.ok());
  return std::make_shared<LocalFileObjectStore>(as_given.empty() ? dir.string() : as_given, inner.value(),
                                                std::move(pool));
}

// Stores created by the factories keep their directory alive.
std::vector<std::shared_ptr<TempDir>>& temp_dirs() {
  // A factory hands back only a store, so the directories need an owner that outlives it. They are
  // removed when statics are destroyed at process exit.
  static std::vector<std::shared_ptr<TempDir>> dirs;
  return dirs;
}

INSTANTIATE_TEST_SUITE_P(
    Local, StoreConformance,
    ::testing::Values(StoreFactory{"LocalFileSystem",
                                   [] {
                                     auto dir = std::make_shared<TempDir>();
                                     temp_dirs().push_back(dir);
                                     return std::shared_ptr<ObjectStore>(LocalFileSystemStore::open(dir->path()).value());
                                   }},
                      StoreFactory{"LocalFileObjectStore",
                                   [] {
                                     auto dir = std::make_shared<TempDir>();
                                     temp_dirs().push_back(dir);
                                     return std::shared_ptr<ObjectStore>(open_local(dir->path(), IoPool::create(2)));
                                   }}),
    [](const auto& info) { return info.param.name; });

// Members are initialised in declaration order, and store_ needs both dir_ and pool_. Destruction
// runs the other way, so the fixture lets go of its store before the directory is removed.
class LocalFileObjectStoreTest : public ::testing::Test {
 protected:
  // at("x") names the object ns/x, which lies in the file ns/x under the root.
  ObjectPath at(std::string_view name) { return ObjectPath::from_segments({"ns", name}); }

  TempDir dir_;
  std::shared_ptr<IoPool> pool_ = IoPool::create(2);
  std::shared_ptr<LocalFileObjectStore> store_ = open_local(dir_.path(), pool_, "./data");
};

TEST_F(LocalFileObjectStoreTest, DescribesItselfByTheRootAsGiven) {
  EXPECT_EQ(store_->describe(), "LocalFileObjectStore(./data)");
  EXPECT_EQ(store_->debug(), "LocalFileObjectStore { root: \"./data\" }");
}

// Reads give exactly the bytes asked for, small ones too, with or without a
// caller's buffer, whatever that held or however large it was.
TEST_F(LocalFileObjectStoreTest, ReadsIntoTheCallersBufferGiveTheSameBytes) {
  const std::string data = "0123456789abcdefghij";
  ASSERT_TRUE(store_->put(at("b"), data).ok());
  struct Case {
    std::optional<GetRange> range;
    std::string want;
  };
  // Ranges are half open: 3 to 7 gives the four bytes "3456". The last case runs past the 20 bytes
  // of data, so it is cut to bytes 15 to 19, "fghij".
  for (const Case& c : {Case{std::nullopt, data}, Case{GetRange::bounded(3, 7), "3456"},
                        Case{GetRange::bounded(15, 40), "fghij"}}) {
    // No buffer, an empty one, one longer than any result and one shorter than all of them.
    // Leftover x or y characters, or a length not adjusted to the result, would show up in the
    // comparison.
    for (std::optional<std::string> buffer : {std::optional<std::string>(), std::optional<std::string>(""),
                                              std::optional<std::string>(std::string(100, 'x')),
                                              std::optional<std::string>(std::string(2, 'y'))}) {
      GetOptions options;
      options.range = c.range;
      options.buffer = buffer ? &*buffer : nullptr;
      auto got = store_->get(at("b"), options);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->bytes, c.want);
    }
  }
}

// Large objects are written by several threads, each its own stretch of
// the file; whatever the size (around and past the size where that starts,
// stretches cut unevenly), the object reads back byte for byte.
TEST_F(LocalFileObjectStoreTest, LargePutsReadBackWhole) {
  constexpr size_t kMiB = size_t{1} << 20;
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  for (size_t size : {16 * kMiB - 1, 16 * kMiB, 16 * kMiB + 65537, 45 * kMiB + 3}) {
    std::string data(size, '\0');
    for (char& c : data) {
      // A multiply-and-add generator modulo 2^64. The top byte is taken because the low bits of
      // such a generator repeat after a short cycle, and with repeating data a stretch written at
      // the wrong offset could go unnoticed.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      c = static_cast<char>(seed >> 56);
    }
    const ObjectPath path = at("large-" + std::to_string(size));
    auto put = store_->put(path, data, PutOptions{PutMode::create()});
    ASSERT_TRUE(put.ok()) << put.error().message();
    auto got = store_->get(path, GetOptions{});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->bytes.size(), size);
    // A plain boolean check, so that a mismatch does not print two strings of many megabytes.
    EXPECT_TRUE(got->bytes == data) << size;
    // The size on disk is checked separately from the read, which rules out extra bytes after the
    // object's end.
    EXPECT_EQ(fs::file_size(dir_.path() / "ns" / ("large-" + std::to_string(size))), size);
  }
}

// A read of an object declared immutable may keep its file open; the
// store's own writes over that object are still what later reads find, and
// reads of more objects than it keeps open stay right.
TEST_F(LocalFileObjectStoreTest, ImmutableReadsFindWhatTheStoreWroteSince) {
  // Both contents, "first!" and "second", are six bytes long, so one fixed range reads either of
  // them whole and the length gives no hint of which file was read. A failure comes back as text
  // and shows up in the comparison.
  auto read = [&](std::string_view name) -> std::string {
    auto got = store_->get_immutable_range(at(name), 0, 6);
    return got.ok() ? got.value() : "error: " + got.error().message();
  };
  struct Case {
    std::string name;
    std::function<void(const ObjectPath&)> write_second;
  };
  // Each case replaces the object by a different route. An ASSERT inside these lambdas leaves only
  // the lambda; the test then goes on to the second read, which fails as well if the new content
  // is not there.
  const std::vector<Case> cases = {
      {"put over", [&](const ObjectPath& p) { ASSERT_TRUE(store_->put(p, "second").ok()); }},
      {"deleted, put again",
       [&](const ObjectPath& p) {
         ASSERT_TRUE(store_->delete_object(p).ok());
         ASSERT_TRUE(store_->put(p, "second").ok());
       }},
      {"copied over",
       [&](const ObjectPath& p) {
         ASSERT_TRUE(store_->put(at("source"), "second").ok());
         ASSERT_TRUE(store_->copy(at("source"), p).ok());
       }},
      {"uploaded over",
       [&](const ObjectPath& p) {
         auto upload = store_->put_multipart(p);
         ASSERT_TRUE(upload.ok());
         ASSERT_TRUE((*upload)->put_part("sec").ok());
         ASSERT_TRUE((*upload)->put_part("ond").ok());
         ASSERT_TRUE((*upload)->complete().ok());
       }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->put(at(c.name), "first!").ok());
    // This first read is what may leave the old file open. If its descriptor were still used after
    // write_second, the next read would return "first!" again.
    EXPECT_EQ(read(c.name), "first!") << c.name;
    c.write_second(at(c.name));
    EXPECT_EQ(read(c.name), "second") << c.name;
  }
  // A deleted file stays readable through a descriptor that is still open, so the read below fails
  // only if the delete also made the store forget the kept file.
  ASSERT_TRUE(store_->delete_object(at("put over")).ok());
  EXPECT_FALSE(store_->get_immutable_range(at("put over"), 0, 6).ok());
  // Pads with zeros to the six bytes that read() asks for: 7 becomes "000007" and 149 becomes
  // "000149".
  auto content = [](int k) {
    std::string digits = std::to_string(k);
    return std::string(6 - digits.size(), '0') + digits;
  };
  // 150 names is well beyond the 16 of KeptReadFiles::kDefaultLimit. With the least recently used
  // closed first, going round in the same order means a name has been dropped again by the time
  // the second pass reaches it.
  for (int k = 0; k < 150; ++k) ASSERT_TRUE(store_->put(at("many-" + std::to_string(k)), content(k)).ok());
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < 150; ++k) EXPECT_EQ(read("many-" + std::to_string(k)), content(k)) << k;
  }
}

TEST_F(LocalFileObjectStoreTest, TheMultipartUploadShowsItsInnerUploadAndFile) {
  auto upload = store_->put_multipart(at("m"));
  ASSERT_TRUE(upload.ok());
  const std::string file = (store_->canonical_root() / "ns" / "m").string();
  const std::string shown = (*upload)->debug();
  // The temporary name varies, so only the text before and after it is compared. rfind with
  // position 0 matches at the start of the string or not at all.
  EXPECT_EQ(shown.rfind("FsyncMultipartUpload { inner: LocalUpload { target: \"" + file + "\", temp: \"", 0), 0u)
      << shown;
  EXPECT_TRUE(shown.ends_with("\", finished: false }, fs_path: \"" + file + "\" }")) << shown;
  ASSERT_TRUE((*upload)->abort().ok());
}

TEST_F(LocalFileObjectStoreTest, AnObjectThatIsAFifoIsAnErrorNeverAWait) {
  // The put creates the ns directory and a regular file, which is then swapped for a FIFO of the
  // same name. Nobody ever writes to that FIFO, so a blocking open for reading would hang the
  // test.
  ASSERT_TRUE(store_->put(at("x"), "bytes").ok());
  const std::string file = (store_->canonical_root() / "ns" / "x").string();
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A head request and a full read must both refuse the FIFO.
  for (bool head : {false, true}) {
    GetOptions options;
    options.head = head;
    auto got = store_->get(at("x"), options);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().kind(), StoreError::Kind::kNotFound);  // never taken for an absent object
    EXPECT_NE(got.error().message().find("is a FIFO, not a regular file"), std::string::npos)
        << got.error().message();
  }
  EXPECT_FALSE(store_->copy(at("x"), at("y")).ok());
  // The lock file too.
  ASSERT_EQ(::unlink(store_->lock_path().c_str()) == 0 || errno == ENOENT, true);
  // With a FIFO at the lock file's name, take_lock must give up at its file mode check. Nothing is
  // written to ns/z, because the lock comes before the write.
  ASSERT_EQ(::mkfifo(store_->lock_path().c_str(), 0600), 0);
  auto update = store_->put(at("z"), "v", PutOptions{PutMode::update({})});
  ASSERT_FALSE(update.ok());
  EXPECT_NE(update.error().message().find("is a FIFO, not a regular file"), std::string::npos)
      << update.error().message();
}

TEST_F(LocalFileObjectStoreTest, ConditionalUpdateReportsBothSidesOnMismatch) {
  // The object does not exist, so the check compares the expected "abc" with no e_tag and no
  // version at all.
  auto missing = store_->put(at("x"), "1", PutOptions{PutMode::update({std::string("abc"), std::nullopt})});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Request precondition failure for path ns/x: CAS failed: expected e_tag=Some(\"abc\") "
            "version=None, found e_tag=None version=None");

  // Both expectations absent on a missing object: the update creates it.
  auto created = store_->put(at("x"), "1", PutOptions{PutMode::update({})});
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto updated = store_->put(at("x"), "22", PutOptions{PutMode::update({created->e_tag, std::nullopt})});
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(store_->get(at("x"))->bytes, "22");

  // The e_tag from the first write went out of date with the second, so this update must fail, and
  // its error names both the expected and the found value.
  auto stale = store_->put(at("x"), "333", PutOptions{PutMode::update({created->e_tag, std::nullopt})});
  ASSERT_FALSE(stale.ok());
  // cause() carries only the text after the path prefix that message() puts in front, as the first
  // check above shows.
  EXPECT_EQ(stale.error().cause(), "CAS failed: expected e_tag=Some(\"" + *created->e_tag +
                                       "\") version=None, found e_tag=Some(\"" + *updated->e_tag +
                                       "\") version=None");
}

TEST_F(LocalFileObjectStoreTest, PrivateDirectoryAndTempFilesNeverListed) {
  // A version-matched update rather than a plain put, because only that creates cas.lock and so
  // gives the listing something to hide.
  ASSERT_TRUE(store_->put(at("a"), "1", PutOptions{PutMode::update({})}).ok());
  ASSERT_TRUE(fs::exists(dir_.path() / ".velkor" / "cas.lock"));
  // Planted directly on disk, as an interrupted write might leave it. The list must still hold
  // exactly one object.
  std::ofstream(dir_.path() / "ns" / "b#leftover") << "partial";
  auto all = store_->list(std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].location.text(), "ns/a");
  auto top = store_->list_with_delimiter(std::nullopt);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->common_prefixes.size(), 1u);
  EXPECT_EQ(top->common_prefixes[0].text(), "ns");
  // ".velkor" sorts after ".a", so an offset listing from there would include the private entries
  // if they were not filtered out. Only ns/a may remain.
  auto offset = store_->list_with_offset(std::nullopt, ObjectPath::from_segments({".a"}));
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(offset->size(), 1u);
}

TEST_F(LocalFileObjectStoreTest, ReadsCopiesAndDeletesNeverCreateTheLockFile) {
  ASSERT_TRUE(store_->put(at("a"), "1").ok());
  ASSERT_TRUE(store_->get(at("a")).ok());
  ASSERT_TRUE(store_->copy(at("a"), at("b")).ok());
  ASSERT_TRUE(store_->delete_object(at("a")).ok());
  // Create-if-absent is conditional too, but it does not go through the lock file.
  ASSERT_TRUE(store_->put(at("c"), "1", PutOptions{PutMode::create()}).ok());
  EXPECT_FALSE(fs::exists(store_->lock_path()));
}

TEST_F(LocalFileObjectStoreTest, PathsComeFromTheCanonicalRootAfterChdir) {
  fs::path before = fs::current_path();
  // This store is constructed directly, without open_local, so the directory for its lock file is
  // made by hand.
  fs::create_directories(dir_.path() / "rel" / ".velkor");
  fs::current_path(dir_.path());
  auto inner = LocalFileSystemStore::open("rel");
  ASSERT_TRUE(inner.ok());
  LocalFileObjectStore relative("rel", inner.value(), pool_);
  // From here on the name "rel" no longer leads to the directory that was opened. The writes below
  // land in it only because the paths were fixed when the store was opened.
  fs::current_path(before);
  ASSERT_TRUE(relative.put(at("x"), "1", PutOptions{PutMode::update({})}).ok());
  EXPECT_TRUE(fs::exists(dir_.path() / "rel" / "ns" / "x"));
  EXPECT_TRUE(fs::exists(dir_.path() / "rel" / ".velkor" / "cas.lock"));
  EXPECT_EQ(relative.describe(), "LocalFileObjectStore(rel)");
}

TEST_F(LocalFileObjectStoreTest, ARelativeFileUriKeepsItsRootAfterChdir) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  // Neither data nor its .velkor directory exists yet, so opening the URI has to create both. The
  // ns=acme parameter does not change the key given to put, which lands in data/ns/x.
  auto opened = open_store_uri("file://./data?ns=acme", pool_);
  // Restored before the first assertion, so a failed open does not leave later tests in a
  // directory that is about to be removed.
  fs::current_path(before);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->store->describe(), "LocalFileObjectStore(./data)");
  ASSERT_TRUE(opened->store->put(at("x"), "1", PutOptions{PutMode::update({})}).ok());
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "ns" / "x"));
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / ".velkor" / "cas.lock"));
}

TEST_F(LocalFileObjectStoreTest, AnUnreadableLockFileFailsTheUpdateBeforeWriting) {
  // The lock file cannot be created once its directory is gone. The update takes the lock before
  // it looks at or writes the object, so the failure leaves no file ns/x.
  fs::remove_all(dir_.path() / ".velkor");
  auto r = store_->put(at("x"), "1", PutOptions{PutMode::update({})});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::kGeneric);
  EXPECT_EQ(r.error().store(), "LocalFileObjectStore");
  EXPECT_FALSE(fs::exists(dir_.path() / "ns" / "x"));
}

TEST_F(LocalFileObjectStoreTest, MultipartCompletionLandsSynced) {
  auto upload = store_->put_multipart(at("big"));
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE((*upload)->put_part("ab").ok());
  ASSERT_TRUE((*upload)->put_part("cd").ok());
  ASSERT_TRUE((*upload)->complete().ok());
  // The sync itself leaves nothing to observe here. What is shown is that complete() succeeds with
  // its syncs and that the parts were joined in order.
  EXPECT_EQ(store_->get(at("big"))->bytes, "abcd");
}

// A seldom-read upload (written past the page cache where the file system
// allows) of whole blocks and an odd tail, its first bytes rewritten after
// every part went out: the object holds the parts with the new head.
TEST_F(LocalFileObjectStoreTest, AHeadRewrittenBeforeCompletionLandsOverTheFirstBytes) {
  std::string expected;
  // Steps of 7 modulo 26 visit all 26 letters before repeating, so neighbouring bytes differ.
  for (size_t i = 0; i < (size_t{9} << 20) + 12345; ++i) expected.push_back(static_cast<char>('a' + i * 7 % 26));
  auto upload = store_->put_multipart_opts(at("segment"), PutOptions{PutMode::create(), /*seldom_read=*/true});
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE((*upload)->rewrites_head());
  // Sends four parts, at 0, 3, 6 and 9 MiB; the last holds the odd 12345 bytes.
  for (size_t at_byte = 0; at_byte < expected.size(); at_byte += 3 << 20) {
    ASSERT_TRUE((*upload)->put_part(std::string_view(expected).substr(at_byte, 3 << 20)).ok());
  }
  ASSERT_TRUE((*upload)->rewrite_head("0123456789").ok());
  ASSERT_TRUE((*upload)->complete().ok());
  // Ten bytes replace ten, so the object's length stays the same and only its beginning changes.
  expected.replace(0, 10, "0123456789");
  EXPECT_EQ(store_->get(at("segment"))->bytes, expected);
}

TEST_F(LocalFileObjectStoreTest, AHeadLongerThanTheBytesSentFailsTheUpload) {
  auto upload = store_->put_multipart_opts(at("short"), PutOptions{PutMode::create(), /*seldom_read=*/true});
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE((*upload)->put_part("abc").ok());
  // Four bytes of head against three bytes sent. The call itself is accepted, and the error
  // appears only at complete(), which must leave no object under the name.
  ASSERT_TRUE((*upload)->rewrite_head("wxyz").ok());
  EXPECT_FALSE((*upload)->complete().ok());
  EXPECT_FALSE(store_->head(at("short")).ok());
}

// Read-modify-write of a counter through version-matched updates: the lock
// must serialise check-and-write across processes, or increments get lost.
void increment_many(LocalFileObjectStore& store, const ObjectPath& counter, int times) {
  // Only a successful update counts. A precondition failure means the other writer got in between
  // the read and the put, so the loop reads the new value and tries again.
  for (int done = 0; done < times;) {
    auto current = store.get(counter);
    // This also runs in the forked child, where a failed assertion would not reach the parent. The
    // exit codes 3 and 4 tell a failed read from an unexpected write error.
    if (!current.ok()) std::_Exit(3);
    int value = std::stoi(current->bytes);
    auto r = store.put(counter, std::to_string(value + 1),
                       PutOptions{PutMode::update({current->meta.e_tag, std::nullopt})});
    if (r.ok()) {
      ++done;
    } else if (!r.error().is_precondition()) {
      std::_Exit(4);
    }
  }
}

TEST_F(LocalFileObjectStoreTest, VersionMatchedUpdatesSerialiseAcrossProcesses) {
  constexpr int kPerWriter = 100;
  ObjectPath counter = at("counter");
  ASSERT_TRUE(store_->put(counter, "0").ok());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the forking thread exists here: use a store of our own.
    auto own = open_local(dir_.path(), nullptr);
    // With a null pool the store does its blocking work on this thread, so it never waits for pool
    // threads that fork did not carry over.
    increment_many(*own, counter, kPerWriter);
    // _Exit skips destructors. A normal return would run the child's copy of dir_ and delete the
    // directory the parent is still using.
    std::_Exit(0);
  }
  increment_many(*store_, counter, kPerWriter);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Both writers add 100, so the counter must read 200. Had both read 41 and both managed to write
  // 42, one increment would be lost and the end value would be 199.
  EXPECT_EQ(store_->get(counter)->bytes, std::to_string(2 * kPerWriter));
}

}  // namespace
}  // namespace velkor::storage
