// AWS Signature V4 against the vectors AWS publishes (the signature test
// suite's vanilla requests and the S3 developer guide's examples).
#include "storage/store/sigv4.h"

#include <gtest/gtest.h>

#include <map>

#include "storage/store/cloud_crypto.h"

namespace velkor::storage {
namespace {

constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Vector {
  const char* name;
  SigV4Input input;
  const char* date_time;
  const char* region;
  const char* service;
  AwsCredentials credentials;
  const char* expected_authorization;
};

TEST(SigV4, DerivesTheDocumentedSigningKey) {
  EXPECT_EQ(hex_lower(sigv4_signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, MatchesPublishedVectors) {
  const AwsCredentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
  const AwsCredentials s3{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};
  const char* s3_date = "20130524T000000Z";
  const Vector vectors[] = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "20150830T123600Z", "us-east-1", "service", suite,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "20150830T123600Z", "us-east-1", "service", suite,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       {"POST", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptyHash},
       "20150830T123600Z", "us-east-1", "service", suite,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, "
       "Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"s3-get-object-range",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", s3_date}},
        kEmptyHash},
       s3_date, "us-east-1", "s3", s3,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object",
       {"PUT", "/test%24file.text", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", s3_date}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", sha256_hex("Welcome to Amazon S3.")}},
        sha256_hex("Welcome to Amazon S3.")},
       s3_date, "us-east-1", "s3", s3,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-get-bucket-lifecycle",
       {"GET", "/", {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", s3_date}},
        kEmptyHash},
       s3_date, "us-east-1", "s3", s3,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3-list-objects",
       {"GET", "/", {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", s3_date}},
        kEmptyHash},
       s3_date, "us-east-1", "s3", s3,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(sigv4_authorization(v.input, v.credentials, v.date_time, v.region, v.service), v.expected_authorization)
        << v.name << "\n" << sigv4_canonical_request(v.input);
  }
}

TEST(SigV4, SignAddsDateHashTokenAndAuthorization) {
  SigV4Input input{"GET", "/b/k", {}, {{"host", "h"}}, kEmptyHash};
  AwsCredentials credentials{"AKID", "SECRET", std::string("TOKEN")};
  auto when = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + std::chrono::hours(12) + std::chrono::minutes(36);
  sigv4_sign(input, credentials, "eu-west-1", "s3", when);
  std::map<std::string, std::string> headers(input.headers.begin(), input.headers.end());
  EXPECT_EQ(headers["x-amz-date"], "20150830T123600Z");
  EXPECT_EQ(headers["x-amz-content-sha256"], kEmptyHash);
  EXPECT_EQ(headers["x-amz-security-token"], "TOKEN");
  EXPECT_EQ(headers["Authorization"].rfind("AWS4-HMAC-SHA256 Credential=AKID/20150830/eu-west-1/s3/aws4_request, "
                                           "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
                                           "Signature=", 0),
            0u);
  EXPECT_EQ(headers["Authorization"].find("SECRET"), std::string::npos);
}

TEST(SigV4, CanonicalQueryEncodesAndSorts) {
  EXPECT_EQ(sigv4_canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"continuation-token", "x=+"}}),
            "continuation-token=x%3D%2B&list-type=2&prefix=a%20b%2Fc");
}

}  // namespace
}  // namespace velkor::storage
