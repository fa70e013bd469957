// The S3 back end against moto's S3 server on loopback.
#include "storage/store/s3_store.h"

#include <gtest/gtest.h>

#include "storage/store/cloud_emulator.h"
#include "storage/store/store_conformance.h"

namespace velkor::storage {
namespace {

constexpr char kBucket[] = "velkor-test";

S3Settings moto_settings(const std::string& url) {
  S3Settings settings;
  settings.bucket = kBucket;
  settings.endpoint = url;
  settings.allow_http = true;
  settings.credentials = AwsCredentials{"AKIDTESTING", "s3cr3t-test-key", std::string("s3ss10n-test-token")};
  return settings;
}

std::shared_ptr<S3Store> moto_store() {
  const auto& endpoint = testing::emulator_endpoint(testing::Emulator::kS3);
  if (!endpoint.url) {
    ADD_FAILURE() << "S3 emulator unavailable: " << endpoint.failure;
    return nullptr;
  }
  auto store = S3Store::open(moto_settings(*endpoint.url));
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return nullptr;
  auto created = (*store)->create_bucket();
  EXPECT_TRUE(created.ok()) << created.error().message();
  return *store;
}

INSTANTIATE_TEST_SUITE_P(S3, StoreConformance,
                         ::testing::Values(StoreFactory{"S3", [] { return std::shared_ptr<ObjectStore>(moto_store()); },
                                                        /*reports_versions=*/false}),
                         [](const auto& info) { return info.param.name; });

TEST(S3Store, DescribesBucketOnly) {
  auto store = S3Store::open(moto_settings("http://127.0.0.1:1"));
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->describe(), "AmazonS3(velkor-test)");
}

TEST(S3Store, PlainHttpNeedsAllowHttp) {
  S3Settings settings = moto_settings("http://127.0.0.1:1");
  settings.allow_http = false;
  auto store = S3Store::open(settings);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(),
            "Generic S3 error: endpoint 'http://127.0.0.1:1' uses plain HTTP, which is not allowed (set allow_http)");
}

TEST(S3Store, ErrorsCarryNoSecret) {
  // A refused connection (retried, then reported) and a service error.
  S3Settings settings = moto_settings("http://127.0.0.1:1");
  settings.http.retry.max_retries = 1;
  auto offline = S3Store::open(settings);
  ASSERT_TRUE(offline.ok());
  auto refused = (*offline)->get(ObjectPath::from_segments({"k"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::kGeneric);

  auto store = moto_store();
  ASSERT_TRUE(store);
  auto missing = store->get(ObjectPath::from_segments({"no-such-object"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::kNotFound);
  for (const StoreError& error : {refused.error(), missing.error()}) {
    std::string text = error.message();
    for (const char* secret : {"s3cr3t-test-key", "s3ss10n-test-token", "Signature", "AWS4-HMAC"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  EXPECT_EQ(store->describe().find("AKIDTESTING"), std::string::npos);
}

}  // namespace
}  // namespace velkor::storage

namespace velkor::storage {
namespace {

TEST(S3Store, EndpointsWithUserInfoOrQueryAreRefusedUnechoed) {
  for (const char* endpoint : {"https://user:pa55word@host", "https://host/?sig=SECRETSIG", "https://host#frag"}) {
    S3Settings settings = moto_settings(endpoint);
    auto store = S3Store::open(settings);
    ASSERT_FALSE(store.ok()) << endpoint;
    EXPECT_EQ(store.error().message(),
              "Generic S3 error: endpoint must be scheme://host[:port][/path], without user, query or fragment");
  }
}

}  // namespace
}  // namespace velkor::storage
