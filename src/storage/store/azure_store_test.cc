// The Azure Blob back end against Azurite on loopback. Azurite checks
// SharedKey signatures, so these tests also prove the signing.
#include "storage/store/azure_store.h"

#include <gtest/gtest.h>

#include "storage/store/cloud_crypto.h"
#include "storage/store/cloud_emulator.h"
#include "storage/store/store_conformance.h"

namespace velkor::storage {
namespace {

AzureSettings azurite_settings(const std::string& url) {
  AzureSettings settings;
  settings.account = kAzureEmulatorAccount;
  settings.container = "velkor-test";
  settings.endpoint = url + "/" + kAzureEmulatorAccount;
  settings.allow_http = true;
  settings.access_key = kAzureEmulatorKey;
  return settings;
}

std::optional<std::string> azurite_url() {
  const auto& endpoint = testing::emulator_endpoint(testing::Emulator::kAzure);
  // ADD_FAILURE records the failure without returning, which a function with a return value needs,
  // since the ASSERT macros only compile in void functions. Callers must still check for nullopt.
  if (!endpoint.url) ADD_FAILURE() << "Azure emulator unavailable: " << endpoint.failure;
  return endpoint.url;
}

std::shared_ptr<AzureStore> azurite_store() {
  auto url = azurite_url();
  if (!url) return nullptr;
  auto store = AzureStore::open(azurite_settings(*url));
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return nullptr;
  // The container name is fixed, so every call after the first finds the container already there.
  // create_container() is expected to report success in that case too.
  auto created = (*store)->create_container();
  EXPECT_TRUE(created.ok()) << created.error().message();
  return *store;
}

// An account SAS for the emulator's account, signed with its key: blob
// service; service, container and object resources; every permission.
std::string account_sas() {
  // The version, permissions and expiry go both into the signed text and into the query string,
  // and the two must agree or the signature does not match.
  const std::string version = "2021-08-06", permissions = "rwdlacup", expiry = "2099-01-01T00:00:00Z";
  // The order of the lines is part of the signature. The empty ones stand for fields this token
  // leaves unset and still need their newline: the start time before the expiry, the IP range
  // after it, and the encryption scope at the end.
  std::string to_sign = std::string(kAzureEmulatorAccount) + "\n" + permissions + "\nb\nsco\n\n" + expiry +
                        "\n\nhttps,http\n" + version + "\n\n";
  // The account key is Base64 text, and the HMAC key is the raw bytes it decodes to.
  std::string signature = base64_encode(hmac_sha256(*base64_decode(kAzureEmulatorKey), to_sign));
  // Values are signed raw but sent percent-encoded: the colons of the expiry become %3A, and any
  // "+", "/" or "=" in the Base64 signature becomes %2B, %2F or %3D.
  return "sv=" + version + "&ss=b&srt=sco&sp=" + permissions + "&se=" + uri_encode(expiry) +
         "&spr=https,http&sig=" + uri_encode(signature);
}

std::shared_ptr<AzureStore> azurite_sas_store() {
  if (!azurite_store()) return nullptr;  // creates the container with the key
  AzureSettings settings = azurite_settings(*azurite_url());
  settings.access_key.reset();
  // The token has a leading "?" here and none in SasErrorsCarryNoSignature, so open() is exercised
  // with both forms.
  settings.sas_token = "?" + account_sas();
  auto store = AzureStore::open(settings);
  EXPECT_TRUE(store.ok());
  return store.ok() ? *store : nullptr;
}

// The factories are lambdas, so registering the suite opens no store; a store is opened only when
// a factory is called. The names become part of the test names, which allow only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Azure, StoreConformance,
    ::testing::Values(StoreFactory{"Azure", [] { return std::shared_ptr<ObjectStore>(azurite_store()); },
                                   /*reports_versions=*/false},
                      StoreFactory{"AzureSas", [] { return std::shared_ptr<ObjectStore>(azurite_sas_store()); },
                                   /*reports_versions=*/false}),
    [](const auto& info) { return info.param.name; });

TEST(AzureStore, SasErrorsCarryNoSignature) {
  auto url = azurite_url();
  // Opening the keyed store first makes sure the container exists, so the refusal below comes from
  // the signature and not from a missing container.
  ASSERT_TRUE(url && azurite_store());
  AzureSettings settings = azurite_settings(*url);
  settings.access_key.reset();
  std::string sas = account_sas();
  // Everything before "&sig=" stays genuine and only the signature is swapped, with its padding
  // already percent-encoded as %3D%3D.
  std::string forged = sas.substr(0, sas.find("&sig=")) + "&sig=Zm6jO8FqGAOtQ89dhWIgNI74YHh6SO%3D%3D";
  settings.sas_token = forged;
  auto store = AzureStore::open(settings);
  ASSERT_TRUE(store.ok());
  auto put = (*store)->put(ObjectPath::from_segments({"forged"}), "x");
  ASSERT_FALSE(put.ok());
  std::string text = put.error().message();
  EXPECT_NE(text.find("HTTP status 403"), std::string::npos) << text;
  // The signature is searched for without its padding, so it is found whether or not the message
  // percent-encodes the "=" signs. "sv=2021" is how the token starts, so it would reveal an echoed
  // query string.
  for (const char* secret : {"Zm6jO8FqGAOtQ89dhWIgNI74YHh6SO", "sig=", "sv=2021"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(AzureStore, DescribesAccountAndContainer) {
  // A fixed URL is enough here: the test sends no blob request and starts no emulator.
  auto store = AzureStore::open(azurite_settings("http://127.0.0.1:1"));
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->describe(), "MicrosoftAzure { account: devstoreaccount1, container: velkor-test }");
}

TEST(AzureStore, EmulatorDefaults) {
  // Only the container and the flag are set, so the account name in the description has to come
  // from the emulator defaults that open() fills in.
  AzureSettings settings;
  settings.container = "c";
  settings.use_emulator = true;
  auto store = AzureStore::open(settings);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_EQ((*store)->describe(), "MicrosoftAzure { account: devstoreaccount1, container: c }");
}

TEST(AzureStore, RejectsMalformedKey) {
  AzureSettings settings = azurite_settings("http://127.0.0.1:1");
  settings.access_key = "not base64!";
  auto store = AzureStore::open(settings);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "Generic MicrosoftAzure error: the account key is not valid Base64");
}

TEST(AzureStore, WrongKeyIsRefusedWithoutEchoingSecrets) {
  ASSERT_TRUE(azurite_store());  // the container exists
  auto url = azurite_url();
  ASSERT_TRUE(url);
  AzureSettings settings = azurite_settings(*url);
  // This key is well-formed Base64, so open() accepts it and the refusal comes from the server.
  // RejectsMalformedKey covers a key that already fails in open().
  const std::string wrong_key = "d3JvbmctYnV0LXdlbGwtZm9ybWVkLWtleS1mb3ItdGVzdHM=";
  settings.access_key = wrong_key;
  auto store = AzureStore::open(settings);
  ASSERT_TRUE(store.ok());
  auto put = (*store)->put(ObjectPath::from_segments({"denied"}), "x");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind(), StoreError::Kind::kGeneric);
  std::string text = put.error().message();
  EXPECT_NE(text.find("HTTP status 403"), std::string::npos) << text;
  // Neither key may appear, nor the scheme name of the Authorization header, nor wording about the
  // signature itself.
  for (const std::string& secret : {wrong_key, std::string(kAzureEmulatorKey), std::string("SharedKey"),
                                    std::string("MAC signature")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velkor::storage
