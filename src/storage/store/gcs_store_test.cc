// The GCS back end against fake-gcs-server on loopback, and the
// service-account assertion checked with the key's public half.
#include "storage/store/gcs_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "storage/store/cloud_crypto.h"
#include "storage/store/cloud_emulator.h"
#include "storage/store/cloud_json.h"
#include "storage/store/loopback_server.h"
#include "storage/store/store_conformance.h"

namespace velkor::storage {
namespace {

std::shared_ptr<GcsStore> emulator_store(size_t chunk_size = 8 * 1024 * 1024) {
  const auto& endpoint = testing::emulator_endpoint(testing::Emulator::kGcs);
  if (!endpoint.url) {
    ADD_FAILURE() << "GCS emulator unavailable: " << endpoint.failure;
    return nullptr;
  }
  GcsSettings settings;
  settings.bucket = "velkor-test";
  settings.endpoint = *endpoint.url;
  settings.allow_http = true;
  settings.chunk_size = chunk_size;
  auto store = GcsStore::open(settings);
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return nullptr;
  auto created = (*store)->create_bucket();
  EXPECT_TRUE(created.ok()) << created.error().message();
  return *store;
}

INSTANTIATE_TEST_SUITE_P(Gcs, StoreConformance,
                         ::testing::Values(StoreFactory{"GCS", [] { return std::shared_ptr<ObjectStore>(emulator_store()); },
                                                        /*reports_versions=*/true},
                                           // Uploads of a few hundred KiB open real resumable sessions.
                                           StoreFactory{"GCSSmallChunks",
                                                        [] { return std::shared_ptr<ObjectStore>(emulator_store(256 * 1024)); },
                                                        /*reports_versions=*/true}),
                         [](const auto& info) { return info.param.name; });

TEST(GcsStore, DescribesBucket) {
  GcsSettings settings;
  settings.bucket = "b";
  auto store = GcsStore::open(settings);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->describe(), "GoogleCloudStorage(b)");
}

TEST(GcsStore, VersionMatchedUpdateAndResumableChunks) {
  auto store = emulator_store(/*chunk_size=*/256 * 1024);
  ASSERT_TRUE(store);
  ObjectPath path = ObjectPath::from_segments({"gcs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()), "v"});
  auto first = store->put(path, "one");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->e_tag, first->version);
  auto second = store->put(path, "two", PutOptions{PutMode::update({std::nullopt, first->version})});
  ASSERT_TRUE(second.ok()) << second.error().message();
  auto stale = store->put(path, "three", PutOptions{PutMode::update({std::nullopt, first->version})});
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), StoreError::Kind::kPrecondition);

  // Three parts over two 256 KiB chunks and a tail: a real resumable session.
  std::string data;
  for (int i = 0; i < 700 * 1024; ++i) data.push_back(static_cast<char>('a' + i % 26));
  auto upload = store->put_multipart(path.child("big"));
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE((*upload)->put_part(std::string_view(data).substr(0, 300 * 1024)).ok());
  ASSERT_TRUE((*upload)->put_part(std::string_view(data).substr(300 * 1024, 300 * 1024)).ok());
  EXPECT_EQ(store->head(path.child("big")).error().kind(), StoreError::Kind::kNotFound);
  ASSERT_TRUE((*upload)->put_part(std::string_view(data).substr(600 * 1024)).ok());
  auto done = (*upload)->complete();
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto got = store->get(path.child("big"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->bytes, data);
  EXPECT_EQ(got->meta.e_tag, done->e_tag);
}

std::string generate_rsa_pem(EVP_PKEY** public_key) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  *public_key = key;
  return pem;
}

std::string base64url_decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4) text.push_back('=');
  return base64_decode(text).value_or("");
}

TEST(ServiceAccount, AssertionIsAVerifiableRs256Jwt) {
  EVP_PKEY* key = nullptr;
  std::string pem = generate_rsa_pem(&key);
  std::string file = "{\"type\":\"service_account\",\"client_email\":\"svc@p.iam.gserviceaccount.com\",\"private_key\":" +
                     json_quote(pem) + ",\"token_uri\":\"http://127.0.0.1:1/token\"}";
  auto parsed = parse_service_account_key(file);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto jwt = service_account_assertion(*parsed, when);
  ASSERT_TRUE(jwt.ok()) << jwt.error();

  size_t dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  std::string signing_input = jwt->substr(0, dot2);
  std::string signature = base64url_decode(jwt->substr(dot2 + 1));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  EXPECT_EQ(base64url_decode(jwt->substr(0, dot1)), R"({"alg":"RS256","typ":"JWT"})");
  auto claims = parse_json(base64url_decode(jwt->substr(dot1 + 1, dot2 - dot1 - 1)));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->string_at("iss"), "svc@p.iam.gserviceaccount.com");
  EXPECT_EQ(claims->string_at("aud"), "http://127.0.0.1:1/token");
  EXPECT_EQ(claims->string_at("scope"), kGcsScope);
  EXPECT_EQ(claims->string_at("iat"), "1700000000");
  EXPECT_EQ(claims->string_at("exp"), "1700003600");
}

TEST(ServiceAccount, BadKeysAreRefusedWithoutEchoingThem) {
  EXPECT_EQ(parse_service_account_key("[").error(), "the service-account key is not a JSON object");
  EXPECT_EQ(parse_service_account_key(R"({"private_key":"x"})").error(), "the service-account key has no client_email");
  ServiceAccountKey key{"a@b", "-----BEGIN PRIVATE KEY-----\nSECRETMATERIAL\n-----END PRIVATE KEY-----\n", "http://127.0.0.1:1/t"};
  auto jwt = service_account_assertion(key, std::chrono::system_clock::now());
  ASSERT_FALSE(jwt.ok());
  EXPECT_EQ(jwt.error(), "the private key is not a PEM RSA key");

  // A store whose token endpoint is unreachable reports that, not the key.
  GcsSettings settings;
  settings.bucket = "b";
  settings.endpoint = "http://127.0.0.1:1";
  settings.allow_http = true;
  settings.http.retry.max_retries = 0;
  EVP_PKEY* pkey = nullptr;
  key.private_key = generate_rsa_pem(&pkey);
  EVP_PKEY_free(pkey);
  settings.service_account = key;
  auto store = GcsStore::open(settings);
  ASSERT_TRUE(store.ok());
  auto got = (*store)->get(ObjectPath::from_segments({"x"}));
  ASSERT_FALSE(got.ok());
  std::string text = got.error().message();
  EXPECT_EQ(text.rfind("Generic GCS error: token request failed: ", 0), 0u) << text;
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
}

TEST(ServiceAccount, TokenIsFetchedOnceAndSentAsBearer) {
  testing::ScriptedServer token_server(
      std::vector<testing::Reply>{{"200 OK", R"({"access_token":"ya29.test-token","expires_in":3600})"}});
  testing::ScriptedServer gcs({"404 Not Found"});
  EVP_PKEY* pkey = nullptr;
  std::string pem = generate_rsa_pem(&pkey);
  EVP_PKEY_free(pkey);
  GcsSettings settings;
  settings.bucket = "b";
  settings.endpoint = gcs.origin();
  settings.allow_http = true;
  settings.service_account = ServiceAccountKey{"svc@p", pem, token_server.origin() + "/token"};
  auto store = GcsStore::open(settings);
  ASSERT_TRUE(store.ok());
  for (int i = 0; i < 3; ++i) {
    auto got = (*store)->get(ObjectPath::from_segments({"x"}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), StoreError::Kind::kNotFound);
  }
  EXPECT_EQ(token_server.requests(), 1);
  std::string token_request = token_server.last_request();
  EXPECT_NE(token_request.find("\r\n\r\ngrant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion="),
            std::string::npos) << token_request;
  EXPECT_NE(gcs.last_request().find("Authorization: Bearer ya29.test-token\r\n"), std::string::npos);
}

TEST(ServiceAccount, RefusedTokenRequestReportsOnlyTheErrorCode) {
  testing::ScriptedServer token_server(std::vector<testing::Reply>{
      {"400 Bad Request", R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"}});
  EVP_PKEY* pkey = nullptr;
  std::string pem = generate_rsa_pem(&pkey);
  EVP_PKEY_free(pkey);
  GcsSettings settings;
  settings.bucket = "b";
  settings.endpoint = "http://127.0.0.1:1";
  settings.allow_http = true;
  settings.service_account = ServiceAccountKey{"svc@p", pem, token_server.origin() + "/token"};
  auto store = GcsStore::open(settings);
  ASSERT_TRUE(store.ok());
  auto put = (*store)->put(ObjectPath::from_segments({"x"}), "data");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message(),
            "Generic GCS error: token request failed with HTTP status 400: invalid_grant: Invalid JWT Signature.");
}

}  // namespace
}  // namespace velkor::storage
