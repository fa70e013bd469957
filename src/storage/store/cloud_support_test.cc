// The status mapping that makes the manifest protocol behave alike on every
// cloud, and the small parsers the back ends share.
#include "storage/store/cloud_support.h"

#include <gtest/gtest.h>

#include "storage/store/cloud_crypto.h"

namespace velkor::storage {
namespace {

using Kind = StoreError::Kind;

// Each row pairs a status and the kind of request with the error kind expected. The same status
// can differ by request: 412 means already-exists for a create but a failed precondition for an
// update or a read.
TEST(CloudSupport, StatusesMapOntoErrorKinds) {
  struct Case {
    long status;
    RequestKind request;
    Kind expected;
  };
  const Case cases[] = {
      {404, RequestKind::kRead, Kind::kNotFound},     {404, RequestKind::kUpdate, Kind::kPrecondition},
      {412, RequestKind::kCreate, Kind::kAlreadyExists}, {412, RequestKind::kUpdate, Kind::kPrecondition},
      {412, RequestKind::kRead, Kind::kPrecondition}, {304, RequestKind::kRead, Kind::kNotModified},
      // S3-compatible stores answer a conditional write racing another one
      // with 409: for a create that is a lost race, i.e. already-exists.
      {409, RequestKind::kCreate, Kind::kAlreadyExists}, {409, RequestKind::kUpdate, Kind::kPrecondition},
      {409, RequestKind::kOther, Kind::kGeneric},     {403, RequestKind::kRead, Kind::kGeneric},
      {500, RequestKind::kCreate, Kind::kGeneric},
  };
  for (const Case& c : cases) {
    StoreError e = status_error("S3", "a/b", c.request, c.status, "Code: text");
    EXPECT_EQ(e.kind(), c.expected) << c.status;
  }
  // The detail text is appended after the status. With an empty detail, as in the next check, the
  // message ends at the status with no dangling colon.
  EXPECT_EQ(status_error("S3", "a/b", RequestKind::kCreate, 412, "PreconditionFailed: At least one").message(),
            "Object at location a/b already exists: HTTP status 412: PreconditionFailed: At least one");
  EXPECT_EQ(status_error("S3", "a/b", RequestKind::kOther, 403, "").message(),
            "Generic S3 error: request for a/b failed: HTTP status 403");
}

TEST(CloudSupport, RangeHeaders) {
  // GetRange excludes its end while HTTP includes it, so 2 to 5 covers bytes 2, 3 and 4 and is
  // written "2-4".
  EXPECT_EQ(range_header(GetRange::bounded(2, 5), true), "bytes=2-4");
  EXPECT_EQ(range_header(GetRange::from(7), true), "bytes=7-");
  EXPECT_EQ(range_header(GetRange::last(3), true), "bytes=-3");
  // The second argument says whether the service accepts suffix ranges. Without that there is no
  // header to send.
  EXPECT_EQ(range_header(GetRange::last(3), false), std::nullopt);
  // An empty range has no inclusive form, since 4 to 4 would have to be written "4-3".
  EXPECT_EQ(range_header(GetRange::bounded(4, 4), true), std::nullopt);
  EXPECT_EQ(content_range_total("bytes 2-4/10"), 10u);
  EXPECT_EQ(content_range_start("bytes 2-4/10"), 2u);
  EXPECT_EQ(content_range_total("bytes */10"), 10u);
  EXPECT_EQ(content_range_total("bytes 2-4/*"), std::nullopt);
}

TEST(CloudSupport, Timestamps) {
  using namespace std::chrono;
  auto expected = sys_days{year{2024} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(parse_http_date("Tue, 02 Jan 2024 03:04:05 GMT"), expected);
  EXPECT_EQ(parse_rfc3339("2024-01-02T03:04:05Z"), expected);
  EXPECT_EQ(parse_rfc3339("2024-01-02T03:04:05.678Z"), expected + milliseconds(678));
  // An offset is applied; unreadable text and instants the clock cannot
  // hold read as the epoch.
  EXPECT_EQ(parse_rfc3339("2024-01-02T05:04:05+02:00"), expected);
  for (std::string_view bad : {"", "2024-01-02", "2024-13-02T03:04:05Z", "9999-01-01T00:00:00Z"}) {
    EXPECT_EQ(parse_rfc3339(bad), system_clock::time_point()) << bad;
  }
}

TEST(CloudSupport, RedactsEverySecretOccurrence) {
  SecretList secrets;
  secrets.add("k3y");
  // An empty secret must be ignored, because an empty search text would match at every position.
  secrets.add("");
  secrets.add("tok");
  // Adjacent occurrences are masked one by one, so "k3yk3y" becomes six stars.
  EXPECT_EQ(secrets.redact("k3y and k3yk3y, tok"), "*** and ******, ***");
}

TEST(CloudCrypto, EncodingsAndDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Lengths 0 to 6 cover every remainder modulo 3, and so zero, one and two padding characters.
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(base64_decode(base64_encode(text)), std::string(text));
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_decode("Zm9v!g=="), std::nullopt);
  // The plain alphabet would give "+/8=". The URL form swaps both symbols and drops the padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // "é" is escaped as its two UTF-8 bytes, and the flag decides whether a slash survives.
  EXPECT_EQ(uri_encode("a b/c~%é", false), "a%20b%2Fc~%25%C3%A9");
  EXPECT_EQ(uri_encode("a b/c", true), "a%20b/c");
  // A cut-off escape at the end is kept as it stands.
  EXPECT_EQ(uri_decode("a%20b%2"), "a b%2");
}

}  // namespace
}  // namespace velkor::storage
