// Cloud settings: the environment first, the store URI over it; and whole
// store URIs opened against the emulators.
#include "storage/store/cloud_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "storage/store/cloud_emulator.h"
#include "storage/store/store_uri.h"

namespace velkor::storage {
namespace {

// A stand-alone environment for one test. The lambda owns the map, so the lookup outlives the
// call, and it reports an empty value as unset, as process_environment does.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

CloudStoreSettings uri_of(std::string_view uri) {
  auto parsed = parse_cloud_store_uri(uri);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one. A bad URI marks the test as failed and goes on with default settings.
  EXPECT_TRUE(parsed.ok()) << uri;
  return parsed.ok() ? parsed->settings : CloudStoreSettings{};
}

TEST(CloudSettings, S3EnvironmentThenUri) {
  auto env = env_of({{"AWS_ACCESS_KEY_ID", "AKID"},
                     {"AWS_SECRET_ACCESS_KEY", "SECRET"},
                     {"AWS_SESSION_TOKEN", "TOKEN"},
                     {"AWS_DEFAULT_REGION", "eu-west-1"},
                     {"AWS_ENDPOINT_URL", "http://127.0.0.1:9000"},
                     {"AWS_ALLOW_HTTP", "true"}});
  // AWS_REGION and AWS_ENDPOINT_URL_S3 are left out of this environment, so the region and the
  // endpoint must come from the second name in each list.
  auto from_env = s3_settings(uri_of("s3://bkt?ns=a"), env);
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->bucket, "bkt");
  EXPECT_EQ(from_env->region, "eu-west-1");
  EXPECT_EQ(from_env->endpoint, "http://127.0.0.1:9000");
  EXPECT_TRUE(from_env->allow_http);
  // Asserted, not just expected, because the next lines dereference the optional.
  ASSERT_TRUE(from_env->credentials);
  EXPECT_EQ(from_env->credentials->key_id, "AKID");
  EXPECT_EQ(from_env->credentials->session_token, "TOKEN");

  // The URI wins; allow_http=no leaves the environment's true in place.
  auto over = s3_settings(uri_of("s3://bkt?ns=a&region=us-west-2&endpoint=http://127.0.0.1:1&allow_http=no"), env);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->region, "us-west-2");
  EXPECT_EQ(over->endpoint, "http://127.0.0.1:1");
  EXPECT_TRUE(over->allow_http);

  // With both region variables set, AWS_REGION wins. Having neither half of the key pair is valid
  // and leaves the credentials empty.
  auto defaults = s3_settings(uri_of("s3://bkt?ns=a"), env_of({{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "x"}}));
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->region, "ap-south-1");
  EXPECT_FALSE(defaults->credentials);
  EXPECT_FALSE(defaults->allow_http);

  // One half of the key pair alone must fail, and the message must say which variable is missing.
  auto half = s3_settings(uri_of("s3://bkt?ns=a"), env_of({{"AWS_ACCESS_KEY_ID", "AKID"}}));
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().message(), "Generic S3 error: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
}

TEST(CloudSettings, AzureEnvironmentThenUri) {
  auto env = env_of({{"AZURE_STORAGE_ACCOUNT_NAME", "envacct"},
                     {"AZURE_STORAGE_ACCOUNT_KEY", "a2V5"},
                     {"AZURE_STORAGE_SAS_TOKEN", "sv=1&sig=abc"}});
  // The URI's host "acct" replaces "envacct", while the key and the SAS token, which the builder
  // takes only from the environment, are both passed on unchanged.
  auto settings = azure_settings(uri_of("az://acct/cont/pre?ns=a"), env);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->account, "acct");
  EXPECT_EQ(settings->container, "cont");
  EXPECT_EQ(settings->access_key, "a2V5");
  EXPECT_EQ(settings->sas_token, "sv=1&sig=abc");
  // Without the emulator flag no endpoint is made up; it stays empty for the store to deal with.
  EXPECT_FALSE(settings->endpoint);

  // The base URL ends in "/" on purpose: the builder strips it before adding "/" and the account,
  // so the result has no double slash.
  auto emulator = azure_settings(uri_of("az://devstoreaccount1/c?ns=a&use_emulator=true"),
                                 env_of({{"AZURITE_BLOB_STORAGE_URL", "http://127.0.0.1:10001/"}}));
  ASSERT_TRUE(emulator.ok());
  EXPECT_TRUE(emulator->use_emulator);
  EXPECT_EQ(emulator->endpoint, "http://127.0.0.1:10001/devstoreaccount1");

  // Here the emulator flag comes from the environment and the endpoint from the URI. The
  // emulator's default endpoint fills only an empty one, so the URI's endpoint must survive.
  auto endpoint = azure_settings(uri_of("az://a/c?ns=a&endpoint=http://127.0.0.1:5/a&allow_http=1"),
                                 env_of({{"AZURE_STORAGE_USE_EMULATOR", "yes"}}));
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->endpoint, "http://127.0.0.1:5/a");
  EXPECT_TRUE(endpoint->allow_http);
  EXPECT_TRUE(endpoint->use_emulator);
}

TEST(CloudSettings, GcsKeyFromEnvironmentOrUri) {
  std::string dir = ::testing::TempDir();
  // The process id keeps test runs that share the temporary directory from writing to the same
  // file.
  std::string path = dir + "/velkor-sa-" + std::to_string(getpid()) + ".json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before gcs_settings reads it.
  std::ofstream(path) << R"({"client_email":"svc@p","private_key":"PEM","token_uri":"http://127.0.0.1:1/t"})";

  // GOOGLE_APPLICATION_CREDENTIALS is the last of the three path variables, so this also walks
  // past the two unset ones.
  auto from_env = gcs_settings(uri_of("gs://b?ns=a"), env_of({{"GOOGLE_APPLICATION_CREDENTIALS", path}}));
  ASSERT_TRUE(from_env.ok()) << from_env.error().message();
  ASSERT_TRUE(from_env->service_account);
  EXPECT_EQ(from_env->service_account->client_email, "svc@p");

  // The JSON text itself is in the variable, so no file is read. It has no token_uri, which lets
  // the last check below pin the default that the key parser fills in.
  auto inline_key = gcs_settings(uri_of("gs://b?ns=a"),
                                 env_of({{"GOOGLE_SERVICE_ACCOUNT_KEY", R"({"client_email":"k@p","private_key":"P"})"}}));
  ASSERT_TRUE(inline_key.ok());
  EXPECT_EQ(inline_key->service_account->client_email, "k@p");
  EXPECT_EQ(inline_key->service_account->token_uri, "https://oauth2.googleapis.com/token");

  // The URI's key file replaces the environment's.
  auto missing = gcs_settings(uri_of("gs://b?ns=a&service_account=/nonexistent/key.json"),
                              env_of({{"GOOGLE_APPLICATION_CREDENTIALS", path}}));
  // The environment names a readable key file, so success here would mean that the builder had
  // fallen back on it instead of reporting the URI's path.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Generic GCS error: cannot read the service-account key file /nonexistent/key.json: "
            "No such file or directory (os error 2)");
  // A FIFO is refused before it is opened for reading (which would wait for a writer).
  const std::string fifo = path + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO is removed straight after the call and before the assertions, so a failed assertion
  // does not leave it behind.
  auto blocked = gcs_settings(uri_of("gs://b?ns=a&service_account=" + fifo), env_of({}));
  ::unlink(fifo.c_str());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "Generic GCS error: cannot read the service-account key file " + fifo +
                                           ": is a FIFO, not a regular file");

  auto emulator = gcs_settings(uri_of("gs://b?ns=a"), env_of({{"STORAGE_EMULATOR_HOST", "127.0.0.1:4443"},
                                                               {"GOOGLE_APPLICATION_CREDENTIALS", path}}));
  ASSERT_TRUE(emulator.ok());
  EXPECT_EQ(emulator->endpoint, "http://127.0.0.1:4443");
  EXPECT_FALSE(emulator->service_account);
  std::remove(path.c_str());
}

// Whole URIs through open_store_uri, as the Python Client opens them.
TEST(CloudStoreUri, OpensEveryCloudAgainstItsEmulator) {
  const auto& s3 = testing::emulator_endpoint(testing::Emulator::kS3);
  const auto& azure = testing::emulator_endpoint(testing::Emulator::kAzure);
  const auto& gcs = testing::emulator_endpoint(testing::Emulator::kGcs);
  // Each endpoint has a URL or the reason its emulator did not start; the reasons are printed if
  // one is missing.
  ASSERT_TRUE(s3.url && azure.url && gcs.url) << s3.failure << azure.failure << gcs.failure;
  // gs:// takes no endpoint key: the emulator comes from the environment.
  setenv("STORAGE_EMULATOR_HOST", gcs.url->c_str(), 1);
  // S3 credentials come from the standard variables too.
  setenv("AWS_ACCESS_KEY_ID", "AKIDTESTING", 1);
  // These go into the real process environment because open_cloud_store reads from
  // process_environment and takes no lookup of its own.
  setenv("AWS_SECRET_ACCESS_KEY", "secret", 1);

  // Buckets and containers are provisioned beforehand, as in production.
  ASSERT_TRUE((*S3Store::open({"velkor-uri", "us-east-1", *s3.url, true, std::nullopt, {}}))->create_bucket().ok());
  AzureSettings az;
  az.container = "velkor-uri";
  az.use_emulator = true;
  // The account is the first path segment of the emulator's endpoint, the same form azure_settings
  // builds by default.
  az.endpoint = *azure.url + "/devstoreaccount1";
  ASSERT_TRUE((*AzureStore::open(az))->create_container().ok());
  GcsSettings gs;
  gs.bucket = "velkor-uri";
  // Set by hand, since this store is opened directly and does not pass through gcs_settings, which
  // would read STORAGE_EMULATOR_HOST.
  gs.endpoint = *gcs.url;
  gs.allow_http = true;
  ASSERT_TRUE((*GcsStore::open(gs))->create_bucket().ok());

  // A URI to open and the text its store must give for describe(), which shows that the right back
  // end and bucket or container were chosen.
  struct Case {
    std::string uri;
    std::string describe;
  };
  const Case cases[] = {
      {"s3://velkor-uri/team?ns=acme&endpoint=" + *s3.url + "&allow_http=true", "AmazonS3(velkor-uri)"},
      {"az://devstoreaccount1/velkor-uri?ns=acme&use_emulator=true&endpoint=" + *azure.url + "/devstoreaccount1",
       "MicrosoftAzure { account: devstoreaccount1, container: velkor-uri }"},
      {"gs://velkor-uri?ns=acme", "GoogleCloudStorage(velkor-uri)"},
  };
  for (const Case& c : cases) {
    // A null pool will do, because open_cloud_store ignores its pool argument.
    auto opened = open_store_uri(c.uri, nullptr);
    ASSERT_TRUE(opened.ok()) << c.uri << ": " << opened.error().message();
    EXPECT_EQ(opened->store->describe(), c.describe);
    // The object goes under the prefix parsed from the URI, as the store itself is opened on the
    // whole bucket or container.
    ObjectPath path = ObjectPath::from_segments({opened->location.store_prefix, "acme", "probe"});
    // Overwrite mode lets the put succeed even if an earlier run left the same object in the
    // emulator.
    auto put = opened->store->put(path, "hello", PutOptions{PutMode::overwrite()});
    ASSERT_TRUE(put.ok()) << c.uri << ": " << put.error().message();
    auto got = opened->store->get(path);
    ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error().message();
    EXPECT_EQ(got->bytes, "hello");
  }
  // Cleared so that later tests in this process do not pick them up; a leftover
  // STORAGE_EMULATOR_HOST would send any GCS store opened through the environment to the emulator.
  for (const char* name : {"STORAGE_EMULATOR_HOST", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) unsetenv(name);
}

}  // namespace
}  // namespace velkor::storage
