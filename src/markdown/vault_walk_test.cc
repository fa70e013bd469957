/*
 * Runs the vault walk over real directory trees built under the system's temporary directory. Each
 * test starts from an empty root of its own, fills it with files, links or a FIFO, and compares
 * the sorted notes, the skip count or the error chain that read_vault returns. The trees rely on
 * POSIX links and on a file system that tells upper from lower case.
 */
#include "markdown/vault_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velkor::markdown {
namespace {

namespace fs = std::filesystem;

class VaultWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running at the same time out of each other's
    // trees.
    root_ = fs::temp_directory_path() / ("velkor_vault_walk_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // remove_all deletes a link itself and does not follow it, so links to the root or to outside
  // folders do not widen the cleanup.
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& text = "x") {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on file before a
    // walk reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  std::vector<std::string> paths() {
    auto notes = read_vault(root_.string());
    // EXPECT, not ASSERT, because ASSERT can only be used in a function returning void; a failed
    // walk is recorded and gives an empty list.
    EXPECT_TRUE(notes.ok()) << (notes.ok() ? "" : notes.error().chain());
    std::vector<std::string> out;
    if (notes.ok()) {
      for (const auto& note : notes.value().notes) out.push_back(note.path);
    }
    return out;
  }

  fs::path root_;
};

TEST_F(VaultWalkTest, FindsNotesByExtensionAndSkipsHiddenAndTemplateFolders) {
  // The dot and "_templates" rules apply to directories only, so ".hidden.md" and
  // "x/_templates.md" are kept, and a directory named "notes.md" is entered. Names match by exact
  // case: "Note.MD" is no note, while "_Templates" is an ordinary folder.
  for (const char* name : {"a/.config/x.md", "_templates/t.md", "_templates2/t.md", "x/_templates.md", ".hidden.md",
                           "notes.md/inner.md", "Note.MD", "note.txt", "md", ".md", "note.markdown",
                           "archive.tar.md", "_Templates/u.md", "a.md", "a/b.md", "B.md"}) {
    write(name);
  }
  // Byte order: "." (0x2E) sorts before "/" (0x2F), so "a.md" precedes "a/b.md", and capitals sort
  // before "_" and lower case.
  EXPECT_EQ(paths(), (std::vector<std::string>{".hidden.md", "B.md", "_Templates/u.md", "_templates2/t.md", "a.md",
                                               "a/b.md", "archive.tar.md", "note.markdown", "notes.md/inner.md",
                                               "x/_templates.md"}));
}

TEST_F(VaultWalkTest, EmptyTreesGiveNothing) {
  EXPECT_TRUE(paths().empty());
  write("sub/readme.txt");
  EXPECT_TRUE(paths().empty());
}

TEST_F(VaultWalkTest, FollowsLinksWithoutLoopingAndSkipsSpecialFiles) {
  write("real/n.md", "note");
  write("file.md", "target");
  fs::create_directory_symlink(root_, root_ / "loop");          // back to the root
  // "real" sorts before "zlink", so the folder is walked under that name and the second visit
  // yields nothing. Files are not deduplicated this way: via.md repeats file.md's text.
  fs::create_directory_symlink(root_ / "real", root_ / "zlink"); // a second path to real/
  fs::create_symlink(root_ / "file.md", root_ / "via.md");
  // The FIFO has no writer, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((root_ / "pipe.md").c_str(), 0600), 0);
  auto notes = read_vault(root_.string());
  ASSERT_TRUE(notes.ok()) << notes.error().chain();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& note : notes.value().notes) got.emplace_back(note.path, note.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"file.md", "target"}, {"real/n.md", "note"}, {"via.md", "target"}}));
}

TEST_F(VaultWalkTest, LinksLeadingOutOfTheVaultAreSkippedUnread) {
  // The sibling's path begins with the root's whole path, so a plain prefix comparison would take
  // it for inside; the walk must also see a "/" after the root.
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-outside");
  fs::create_directories(outside / "dir");
  std::ofstream(outside / "secret.md") << "secret";
  std::ofstream(outside / "dir" / "deep.md") << "deep";
  write("in.md", "inside");
  fs::create_symlink(outside / "secret.md", root_ / "secret.md");   // a note outside
  fs::create_directory_symlink(outside / "dir", root_ / "dir");      // a folder outside
  fs::create_symlink("/proc/self/environ", root_ / "env.md");        // a file of the machine
  fs::create_symlink(root_ / "in.md", root_ / "alias.md");           // inside: still followed
  // A relative target is resolved from the link's own directory, here the root.
  fs::create_symlink("../" + root_.filename().string() + "-outside/secret.md", root_ / "rel.md");
  auto files = read_vault(root_.string());
  ASSERT_TRUE(files.ok()) << files.error().chain();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& note : files.value().notes) got.emplace_back(note.path, note.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"alias.md", "inside"}, {"in.md", "inside"}}));
  // secret.md, dir, env.md and rel.md; the folder counts once, whatever it holds.
  EXPECT_EQ(files.value().outside_links_skipped, 4u);
  // TearDown removes root_ only.
  fs::remove_all(outside);
}

TEST_F(VaultWalkTest, UnreadableNotesFailTheWholeWalk) {
  write("good.md");
  // 0xE9 opens a three-byte UTF-8 sequence, and the text ends right after it.
  write("bad.md", std::string("caf\xE9", 4));
  auto invalid = read_vault(root_.string());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "walking vault at " + root_.string());
  EXPECT_EQ(invalid.error().chain(), "walking vault at " + root_.string() + ": reading " +
                                         (root_ / "bad.md").string() + ": stream did not contain valid UTF-8");
  // bad.md sorts before broken.md and would end the next walk first.
  fs::remove(root_ / "bad.md");
  fs::create_symlink(root_ / "nowhere", root_ / "broken.md");
  auto broken = read_vault(root_.string());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().cause()->message(), "reading " + (root_ / "broken.md").string());
  auto missing = read_vault((root_ / "absent").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(),
            "walking vault at " + (root_ / "absent").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velkor::markdown
