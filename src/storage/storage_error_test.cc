/*
 * Checks that a StorageError turns into the right text and keeps hold of what it wraps. The first
 * test runs a table of errors through both message() and debug(), then checks the multi-line
 * layout separately. The second builds errors from lower-layer values and from the static
 * factories, and asks which of them report a cause. The expected strings are exact, so a wording
 * change in the class has to be matched here.
 */
#include "storage/storage_error.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

TEST(StorageError, MessagesAndDebugForms) {
  // The largest value shows that versions print as unsigned 64-bit numbers; a signed conversion
  // would print -1.
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    StorageError error;
    std::string message;
    std::string debug;
  };
  // There is one row per Kind. Rows that start from a lower-layer error compile only while the
  // wrapping constructors stay implicit.
  const Case cases[] = {
      {StoreError::not_found("a/b", "gone"), "object store error: Object at location a/b not found: gone",
       "ObjectStore(NotFound { path: \"a/b\", source: \"gone\" })"},
      {PathError{"/a", "contained empty path segment"},
       "invalid object store path: Path \"/a\" contained empty path segment",
       "Path(\"Path \\\"/a\\\" contained empty path segment\")"},
      {core::JsonError{"trailing characters", 1, 7}, "json error: trailing characters at line 1 column 7",
       "Json(Error(\"trailing characters\", line: 1, column: 7))"},
      {IoError{2, "No such file or directory (os error 2)"}, "io error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })"},
      {StorageError::manifest_commit_cas(0, kMax),
       "manifest commit lost CAS race; expected version 0, found 18446744073709551615",
       "ManifestCommitCas { expected: 0, found: 18446744073709551615 }"},
      {StorageError::pointer_resolve_stale(), "manifest pointer resolution is temporarily stale; retry",
       "PointerResolveStale"},
      {StorageError::precondition(""), "precondition failed: ", "Precondition(\"\")"},
      {StorageError::timeout(), "read query exceeded its deadline", "Timeout"},
      {StorageError::manifest_not_found(9), "manifest version 9 not found", "ManifestNotFound(9)"},
      {StorageError::fenced(3, 4), "writer fenced: local epoch 3, current epoch 4",
       "Fenced { mine: 3, current: 4 }"},
      {StorageError::orphan_manifest_body(5),
       "orphan manifest body blocks claim: a body exists at version 5 but the pointer never advanced to it",
       "OrphanManifestBody { version: 5 }"},
      {StorageError::corrupted("wal#3", "bad \"crc\""), "corrupted artefact at wal#3: bad \"crc\"",
       "Corrupted { path: \"wal#3\", detail: \"bad \\\"crc\\\"\" }"},
      {StorageError::invariant(""), "invariant violation: ", "Invariant(\"\")"},
      {core::CoreError::schema("x"), "core error: schema error: x", "Core(Schema(\"x\"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Multi-line form ends every field with a comma, including the last, unlike the single-line
  // form.
  EXPECT_EQ(StorageError::fenced(3, 4).debug(true), "Fenced {\n    mine: 3,\n    current: 4,\n}");
  EXPECT_EQ(StorageError::precondition("p").debug(true), "Precondition(\n    \"p\",\n)");
  EXPECT_EQ(epoch_text(7), "e7");
}

TEST(StorageError, WrappedCasesExposeTheirCause) {
  StorageError core = core::CoreError::invalid_id("ab");
  ASSERT_NE(core.core_error(), nullptr);
  // The cause's text comes without the "core error: " prefix that message() adds.
  EXPECT_EQ(core.cause_message(), "invalid identifier: ab");
  // Payload numbers and text are stored apart from the cause, so filling them must not make
  // has_cause() true.
  for (const StorageError& e : {StorageError::timeout(), StorageError::fenced(1, 2), StorageError::corrupted("p", "d")}) {
    EXPECT_FALSE(e.has_cause());
  }
  StorageError store = StoreError::already_exists("x", "y");
  EXPECT_TRUE(store.is_store(StoreError::Kind::kAlreadyExists));
  EXPECT_FALSE(store.is_store(StoreError::Kind::kNotFound));
}

}  // namespace
}  // namespace velkor::storage
