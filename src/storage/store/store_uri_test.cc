#include "storage/store/store_uri.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "storage/scratch_dir_test_support.h"

namespace velkor::storage {
namespace {
namespace fs = std::filesystem;

std::string open_error(std::string_view uri) {
  auto r = open_store_uri(uri, nullptr);
  return r.ok() ? "ok" : r.error().message();
}

TEST(StoreUri, FailuresCarryTheirFixedMessages) {
  const std::string supported =
      "'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
      "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";
  struct Case {
    std::string uri;
    std::string message;
  };
  const Case cases[] = {
      {"", "unsupported URI scheme '" + supported},
      {"S3://bucket?ns=a", "unsupported URI scheme 'S3://bucket?ns=a" + supported},
      {"memory://", "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"},
      {"memory://acme?ns=x",
       "bad namespace 'acme?ns=x': invalid identifier: namespace 'acme?ns=x' contains invalid char '?' "
       "(allowed: [a-z0-9-])"},
      {"file://", "invalid URI 'file://': file:// requires a directory path (e.g. file:///var/lib/velkor?ns=acme "
                  "or file://./data?ns=acme)"},
      {"file://?ns=acme", "invalid URI 'file://?ns=acme': file:// path is empty"},
      {"file://./data", "URI 'file://./data' is missing required parameter: ns"},
      {"file://./data?ns=Acme",
       "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
      {"memory://a_b", "bad namespace 'a_b': invalid identifier: namespace 'a_b' contains invalid char '_' "
                       "(allowed: [a-z0-9-])"},
      {"memory://" + std::string(64, 'a'), "bad namespace '" + std::string(64, 'a') + "': invalid identifier: "
                                           "namespace '" + std::string(64, 'a') + "' has invalid length (1..=63)"},
      {"memory://-a", "bad namespace '-a': invalid identifier: namespace '-a' must start with [a-z0-9]"},
      {"memory://aé", "bad namespace 'aé': invalid identifier: namespace 'aé' contains invalid char 'é' "
                      "(allowed: [a-z0-9-])"},
      {"s3://?ns=a", "invalid URI 's3://?ns=a': s3:// requires a bucket name"},
      {"gs:///x?ns=a", "invalid URI 'gs:///x?ns=a': gs:// requires a bucket name"},
      {"az://?ns=a", "invalid URI 'az://?ns=a': az:// requires a storage account"},
      {"az://acct?ns=acme",
       "invalid URI 'az://acct?ns=acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"s3://bucket:99999?ns=a", "invalid URI 's3://bucket:99999?ns=a': invalid port number"},
      {"s3://bu<ket?ns=a", "invalid URI 's3://bu<ket?ns=a': invalid domain character"},
      {"s3://bucket", "URI 's3://bucket' is missing required parameter: ns"},
      {"s3://bucket?ns=A", "bad namespace 'A': invalid identifier: namespace 'A' must start with [a-z0-9]"},
      {"s3://bucket?ns=acme&endpoint=http://127.0.0.1:9",
       "failed to open backend for 's3://bucket?ns=acme&endpoint=http://127.0.0.1:9': Generic S3 error: endpoint "
       "'http://127.0.0.1:9' uses plain HTTP, which is not allowed (set allow_http)"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.uri), c.message) << c.uri;
  EXPECT_EQ(std::string(63, 'a'), validate_namespace(std::string(63, 'a')).value());
}

TEST(StoreUri, CredentialsAreRedactedFromMessages) {
  struct Case {
    std::string uri;
    std::string shown;
  };
  const Case cases[] = {
      {"s3://AKIA:secret@bucket?ns=acme&region=eu&aws_secret_access_key=s3cr3t",
       "s3://***@bucket?ns=acme&region=eu&aws_secret_access_key=***"},
      {"az://acct/c?ns=acme&sig=abc%2Bdef&sv=2020", "az://acct/c?ns=acme&sig=***&sv=***"},
      {"file://./d?token=t&ns=a", "file://./d?token=***&ns=a"},
      {"http://user:pw@host/x?k=v", "http://***@host/x?k=***"},
      {"memory://acme", "memory://acme"},
      // User-info inside a setting that is a URL, plain or form-encoded.
      {"s3://b?ns=a&endpoint=http://u:SECRET@host:9000/p&allow_http=1",
       "s3://b?ns=a&endpoint=http://***@host:9000/p&allow_http=1"},
      {"az://a/c?ns=a&endpoint=http%3A%2F%2Fu%3ASECRET%40h", "az://a/c?ns=a&endpoint=http://***@h"},
      {"s3://b?ns=a&endpoint=u:SECRET@host", "s3://b?ns=a&endpoint=***@host"},
      {"gs://b?ns=a&service_account=/keys/svc@p.json", "gs://b?ns=a&service_account=/keys/svc@p.json"},
      {"file://user:SECRET@/data/g?ns=a", "file://***@/data/g?ns=a"},
      {"file:///data/a@b?ns=a", "file:///data/a@b?ns=a"},
      {"memory://u:SECRET@acme", "memory://***@acme"},
      // A signed query inside a setting that is a URL (a SAS token or a
      // presigned request pasted as the endpoint), plain or form-encoded.
      {"az://a/c?ns=a&endpoint=https://h/?sig=SECRET", "az://a/c?ns=a&endpoint=https://h/?sig=***"},
      {"az://a/c?ns=a&endpoint=http%3A%2F%2Fh%2F%3Fsv%3D1%26sig%3DSECRET%23f",
       "az://a/c?ns=a&endpoint=http://h/?sv=***&sig=***#***"},
      {"s3://b?ns=a&endpoint=http%3A%2F%2Fu%3AP%40h%2F%3FX-Amz-Signature%3DSECRET",
       "s3://b?ns=a&endpoint=http://***@h/?X-Amz-Signature=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_uri(c.uri), c.shown) << c.uri;
  std::string message = open_error("s3://AKIA:secret@bucket?ns=acme&token=abc");
  EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  EXPECT_EQ(message.find("abc"), std::string::npos) << message;
  EXPECT_EQ(message.find("AKIA"), std::string::npos) << message;
  for (std::string uri : {"s3://b?ns=a&endpoint=http://u:SECRET@127.0.0.1:9", "az://a/c?ns=a&endpoint=http://u:SECRET@h",
                          "file://u:SECRET@/tmp/x?ns=a", "memory://u:SECRET@acme", "memory://acme?token=SECRET",
                          "az://a/c?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A1%2F%3Fsv%3D1%26sig%3DSECRET",
                          "az://a/c?ns=a&endpoint=ftp://127.0.0.1:1/?sig=SECRET"}) {
    message = open_error(uri);
    EXPECT_NE(message, "ok") << uri;
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
}

TEST(StoreUri, FileUrisWithUserInfoOrNulAreRefused) {
  fs::path dir = fs::temp_directory_path() / ("velkor-uri-userinfo-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string user_info =
      "file:// URI must not hold user-info (\"user@\" before the path); a local directory takes no credentials "
      "(a relative directory whose name holds \"@\" is written file://./name)";
  struct Case {
    std::string uri;
    std::string message;
  };
  const Case cases[] = {
      {"file://user:pw@" + dir.string() + "?ns=a",
       "invalid URI 'file://***@" + dir.string() + "?ns=a': " + user_info},
      {"file://user@host/x?ns=a", "invalid URI 'file://***@host/x?ns=a': " + user_info},
      {"file://u@?ns=a", "invalid URI 'file://***@?ns=a': " + user_info},
      {"file://" + dir.string() + std::string(1, '\0') + "tail?ns=a",
       "invalid URI 'file://" + dir.string() + "\\0tail?ns=a': file:// URI holds a NUL character"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.uri), c.message) << c.uri;
  EXPECT_FALSE(fs::exists(dir));
  // "@" after the first "/" is part of a directory name.
  auto at_in_path = open_store_uri("file://" + (dir / "a@b").string() + "?ns=a", nullptr);
  ASSERT_TRUE(at_in_path.ok()) << at_in_path.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "a@b"));
  fs::remove_all(dir);
}

TEST(StoreUri, CloudUrisYieldSettingsAndPrefix) {
  struct Case {
    std::string uri;
    std::string bucket, container, prefix, ns;
    bool allow_http = false;
    std::optional<std::string> endpoint = std::nullopt;
  };
  const Case cases[] = {
      {"s3://bucket?ns=acme", "bucket", "", "tenants", "acme"},
      {"s3://bucket/a/b/?ns=acme", "bucket", "", "a/b", "acme"},
      {"s3://bucket//a//?ns=acme", "bucket", "", "a", "acme"},
      {"s3://bucket/a/../c?ns=acme", "bucket", "", "c", "acme"},
      {"s3://bucket/a b?ns=acme", "bucket", "", "a%20b", "acme"},
      {"az://acct/cont?ns=acme", "acct", "cont", "tenants", "acme"},
      {"az://acct/cont/p/q?ns=acme#frag", "acct", "cont", "p/q", "acme"},
      {"s3://b?ns=a&allow_http=TRUE&endpoint=http://x:1", "b", "", "tenants", "a", false, "http://x:1"},
      {"s3://b?ns=a&allow_http=on", "b", "", "tenants", "a", false},
      {"s3://b?ns=a&allow_http=yes", "b", "", "tenants", "a", true},
      {"az://a/c?ns=a&allow_http=1", "a", "c", "tenants", "a", true},
      {"gs://bucket?ns=acme&endpoint=x&allow_http=1", "bucket", "", "tenants", "acme", false},
      {"s3://key:secret@bucket:9000?namespace=acme", "bucket", "", "tenants", "acme"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_cloud_store_uri(c.uri);
    ASSERT_TRUE(parsed.ok()) << c.uri << ": " << parsed.error().message();
    EXPECT_EQ(parsed->settings.bucket_or_account, c.bucket) << c.uri;
    EXPECT_EQ(parsed->settings.container, c.container) << c.uri;
    EXPECT_EQ(parsed->location, (NamespaceLocation{c.prefix, c.ns})) << c.uri;
    EXPECT_EQ(parsed->settings.allow_http, c.allow_http) << c.uri;
    EXPECT_EQ(parsed->settings.endpoint, c.endpoint) << c.uri;
  }
  auto gs = parse_cloud_store_uri("gs://b?ns=a&service_account=/k.json");
  EXPECT_EQ(gs->settings.service_account, "/k.json");
  auto az = parse_cloud_store_uri("az://a/c?ns=a&use_emulator=true&region=x");
  EXPECT_TRUE(az->settings.use_emulator);
  EXPECT_EQ(az->settings.region, std::nullopt);
  EXPECT_EQ(parse_cloud_store_uri("s3://b:12?ns=a")->settings.port, 12);
}

TEST(StoreUri, MemoryStoresAreFreshPerOpen) {
  auto a = open_store_uri("memory://acme", nullptr);
  auto b = open_store_uri("memory://acme", nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->location, (NamespaceLocation{"", "acme"}));
  EXPECT_NE(a->store, b->store);
  EXPECT_EQ(a->store->describe(), "InMemory");
}

TEST(StoreUri, FileQueryRulesAndDirectories) {
  const testing::ScratchDir scratch("velkor-uri");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path dir = scratch.path() / "store";
  struct Case {
    std::string query;
    std::string ns;
  };
  const Case cases[] = {{"ns=a&namespace=b", "b"}, {"ns=a&&&x=1", "a"}, {"ns=ac%6De", "acme"},
                        {"namespace=x&ns=y", "y"}, {"other&ns=z", "z"}};
  for (const Case& c : cases) {
    auto opened = open_store_uri("file://" + (dir / "deep" / "er").string() + "?" + c.query, nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->location, (NamespaceLocation{"", c.ns}));
  }
  EXPECT_TRUE(fs::is_directory(dir / "deep" / "er" / ".velkor"));
  auto opened = open_store_uri("file://" + dir.string() + "?ns=a", nullptr);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->store->describe(), "LocalFileObjectStore(" + dir.string() + ")");

  // A file where the directory should be: the back end cannot open.
  std::ofstream(dir / "plain") << "x";
  std::string message = open_error("file://" + (dir / "plain").string() + "?ns=a");
  EXPECT_EQ(message.rfind("failed to open backend for 'file://" + (dir / "plain").string() +
                              "?ns=a': Generic LocalFileObjectStore error: ",
                          0),
            0u)
      << message;
  // A missing namespace is reported before any directory is made.
  EXPECT_EQ(open_error("file://" + (dir / "never").string()), "URI 'file://" + (dir / "never").string() +
                                                                  "' is missing required parameter: ns");
  EXPECT_FALSE(fs::exists(dir / "never"));
}

}  // namespace
}  // namespace velkor::storage
