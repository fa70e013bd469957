// File: storage/store/cloud_settings.h
//
// The settings of each cloud back end, built the way the clouds' own tools
// build them: first from the process environment, then with the values of
// the store URI applied over them (a value the URI does not give, or a
// flag it gives as false, leaves the environment's value in place).
//
// Environment variables read:
//   S3:    AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
//          AWS_REGION (else AWS_DEFAULT_REGION), AWS_ENDPOINT_URL_S3
//          (else AWS_ENDPOINT_URL), AWS_ALLOW_HTTP
//   GCS:   GOOGLE_SERVICE_ACCOUNT_KEY (the key's JSON text), else the key
//          file named by GOOGLE_SERVICE_ACCOUNT, GOOGLE_SERVICE_ACCOUNT_PATH
//          or GOOGLE_APPLICATION_CREDENTIALS; STORAGE_EMULATOR_HOST (an
//          emulator, reached anonymously over plain HTTP)
//   Azure: AZURE_STORAGE_ACCOUNT_NAME, AZURE_STORAGE_ACCOUNT_KEY,
//          AZURE_STORAGE_SAS_TOKEN, AZURE_STORAGE_ENDPOINT,
//          AZURE_STORAGE_USE_EMULATOR, AZURITE_BLOB_STORAGE_URL,
//          AZURE_ALLOW_HTTP
// Booleans are true when "1", "yes" or "true".
//
// Errors name what is missing or malformed, never a secret's value.
// Pure functions of their inputs (the environment comes in as a lookup).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store/azure_store.h"
#include "storage/store/cloud_store_open.h"
#include "storage/store/gcs_store.h"
#include "storage/store/s3_store.h"

namespace velkor::storage {

// Reads one environment variable; nullopt when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The lookup of the real process environment.
EnvLookup process_environment();

StoreResult<S3Settings> s3_settings(const CloudStoreSettings& uri, const EnvLookup& env);
StoreResult<GcsSettings> gcs_settings(const CloudStoreSettings& uri, const EnvLookup& env);
StoreResult<AzureSettings> azure_settings(const CloudStoreSettings& uri, const EnvLookup& env);

// Builds the back end of `uri` from `env`; what open_cloud_store does with
// the process environment.
StoreResult<std::shared_ptr<ObjectStore>> open_cloud_store_with(const CloudStoreSettings& uri, const EnvLookup& env);

}  // namespace velkor::storage
