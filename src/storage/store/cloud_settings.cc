/*
 * Turns the settings parsed from a store URI into an opened S3, GCS or Azure store.
 * open_cloud_store_with picks the builder for the scheme, and the builder reads variables through
 * the EnvLookup it is handed and then lays the URI's values over them. The first error ends the
 * chain and goes back to the caller. No state is kept between calls, so a test can pass a map in
 * place of the real environment.
 */
#include "storage/store/cloud_settings.h"

#include <cstdlib>

#include "storage/store/regular_file.h"

namespace velkor::storage {
namespace {

// The match is exact and case-sensitive: "TRUE" or "on" counts as false, just like an unset
// variable.
bool truthy(const std::optional<std::string>& value) {
  return value && (*value == "1" || *value == "yes" || *value == "true");
}

// The order of the names is their priority, because the first one with a value ends the search.
std::optional<std::string> first_of(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = env(name)) return value;
  }
  return std::nullopt;
}

StoreResult<std::string> read_key_file(const std::string& path) {
  auto text = read_regular_file(path);
  if (!text.ok()) {
    return core::Err(StoreError::generic("GCS", "cannot read the service-account key file " + path + ": " + text.error()));
  }
  return std::move(text).value();
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a NUL, so the name is copied into a string before getenv reads
    // it.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value) return std::nullopt;
    // Copied at once, since a later setenv or unsetenv may invalidate the pointer getenv returned.
    return std::string(value);
  };
}

StoreResult<S3Settings> s3_settings(const CloudStoreSettings& uri, const EnvLookup& env) {
  S3Settings settings;
  settings.bucket = uri.bucket_or_account;
  settings.region = first_of(env, {"AWS_REGION", "AWS_DEFAULT_REGION"}).value_or("us-east-1");
  settings.endpoint = first_of(env, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"});
  settings.allow_http = truthy(env("AWS_ALLOW_HTTP"));
  auto key_id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  // Half a key pair is an error here, so a forgotten variable is reported by name instead of the
  // store opening without credentials.
  if (key_id.has_value() != secret.has_value()) {
    return core::Err(StoreError::generic(
        "S3", key_id ? "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"
                     : "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"));
  }
  // The check above means secret has a value whenever key_id does. With neither set, credentials
  // stay empty.
  if (key_id) settings.credentials = AwsCredentials{*key_id, *secret, env("AWS_SESSION_TOKEN")};

  if (uri.region) settings.region = *uri.region;
  if (uri.endpoint) settings.endpoint = *uri.endpoint;
  if (uri.allow_http) settings.allow_http = true;
  return settings;
}

StoreResult<GcsSettings> gcs_settings(const CloudStoreSettings& uri, const EnvLookup& env) {
  GcsSettings settings;
  settings.bucket = uri.bucket_or_account;
  std::optional<std::string> key_json = env("GOOGLE_SERVICE_ACCOUNT_KEY");
  std::optional<std::string> key_path =
      first_of(env, {"GOOGLE_SERVICE_ACCOUNT", "GOOGLE_SERVICE_ACCOUNT_PATH", "GOOGLE_APPLICATION_CREDENTIALS"});
  // A key file named by the URI must also drop the inline JSON from the environment; otherwise the
  // step below would prefer that JSON and never read the file.
  if (uri.service_account) {
    key_path = *uri.service_account;
    key_json.reset();
  }
  // This return comes before any key is read, so a missing or malformed key file cannot fail an
  // emulator setup.
  if (auto emulator = env("STORAGE_EMULATOR_HOST")) {
    // Emulators are reached anonymously, as Google's own libraries do.
    settings.endpoint = emulator->find("://") == std::string::npos ? "http://" + *emulator : *emulator;
    settings.allow_http = true;
    return settings;
  }
  if (!key_json && key_path) {
    VELKOR_ASSIGN_OR_RETURN(std::string text, read_key_file(*key_path));
    key_json = std::move(text);
  }
  if (key_json) {
    auto key = parse_service_account_key(*key_json);
    if (!key.ok()) return core::Err(StoreError::generic("GCS", key.error()));
    settings.service_account = std::move(key).value();
  }
  return settings;
}

StoreResult<AzureSettings> azure_settings(const CloudStoreSettings& uri, const EnvLookup& env) {
  AzureSettings settings;
  settings.account = env("AZURE_STORAGE_ACCOUNT_NAME").value_or("");
  settings.access_key = env("AZURE_STORAGE_ACCOUNT_KEY");
  settings.sas_token = env("AZURE_STORAGE_SAS_TOKEN");
  settings.endpoint = env("AZURE_STORAGE_ENDPOINT");
  settings.use_emulator = truthy(env("AZURE_STORAGE_USE_EMULATOR"));
  settings.allow_http = truthy(env("AZURE_ALLOW_HTTP"));

  // An empty host keeps the account taken from the environment.
  if (!uri.bucket_or_account.empty()) settings.account = uri.bucket_or_account;
  settings.container = uri.container;
  if (uri.endpoint) settings.endpoint = *uri.endpoint;
  if (uri.allow_http) settings.allow_http = true;
  if (uri.use_emulator) settings.use_emulator = true;
  if (settings.use_emulator && !settings.endpoint) {
    std::string base = env("AZURITE_BLOB_STORAGE_URL").value_or("http://127.0.0.1:10000");
    while (!base.empty() && base.back() == '/') base.pop_back();
    settings.endpoint = base + "/" + settings.account;
  }
  return settings;
}

StoreResult<std::shared_ptr<ObjectStore>> open_cloud_store_with(const CloudStoreSettings& uri, const EnvLookup& env) {
  switch (uri.scheme) {
    case CloudScheme::kS3: {
      VELKOR_ASSIGN_OR_RETURN(S3Settings settings, s3_settings(uri, env));
      VELKOR_ASSIGN_OR_RETURN(auto store, S3Store::open(std::move(settings)));
      return std::shared_ptr<ObjectStore>(std::move(store));
    }
    case CloudScheme::kGcs: {
      VELKOR_ASSIGN_OR_RETURN(GcsSettings settings, gcs_settings(uri, env));
      VELKOR_ASSIGN_OR_RETURN(auto store, GcsStore::open(std::move(settings)));
      return std::shared_ptr<ObjectStore>(std::move(store));
    }
    case CloudScheme::kAzure: {
      VELKOR_ASSIGN_OR_RETURN(AzureSettings settings, azure_settings(uri, env));
      VELKOR_ASSIGN_OR_RETURN(auto store, AzureStore::open(std::move(settings)));
      return std::shared_ptr<ObjectStore>(std::move(store));
    }
  }
  // Reached only when the scheme holds a value outside the enumerators.
  return core::Err(StoreError::generic("cloud", "unknown cloud scheme"));
}

}  // namespace velkor::storage
