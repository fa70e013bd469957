// File: storage/store/cloud_store_open.h
//
// The one hook through which a store URI of a cloud scheme (s3://, gs://,
// az://) becomes an ObjectStore. open_store_uri parses and checks the URI,
// fills CloudStoreSettings and calls open_cloud_store; the cloud back ends
// provide its definition (cloud_store_open.cc). Until they land it fails
// with a generic error, which open_store_uri reports as BackendOpen.
//
// The back end starts from the settings its cloud reads from the process
// environment (credentials and the rest) and applies the URI's values over
// them: a value absent here, or a flag that is false, leaves the
// environment's value in place.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/io_pool.h"
#include "storage/store/object_store.h"

namespace velkor::storage {

enum class CloudScheme : unsigned char { kS3, kGcs, kAzure };

struct CloudStoreSettings {
  CloudScheme scheme = CloudScheme::kS3;
  // The bucket (s3, gs) or the storage account (az): the URI's host.
  std::string bucket_or_account;
  // The container (az only).
  std::string container;
  // The URI's port when it names one (an emulator on loopback, say).
  std::optional<uint16_t> port;
  std::optional<std::string> region;           // s3
  std::optional<std::string> endpoint;         // s3, az
  bool allow_http = false;                     // s3, az
  std::optional<std::string> service_account;  // gs: path of the key file
  bool use_emulator = false;                   // az
  // Every decoded query pair in URI order (the keys above included), for
  // back-end options this list does not name. Values may hold secrets.
  std::vector<std::pair<std::string, std::string>> query;
};

// Builds the back end. Errors are the back end's own (a generic StoreError
// naming "S3", "GCS" or "MicrosoftAzure" and the cause).
StoreResult<std::shared_ptr<ObjectStore>> open_cloud_store(const CloudStoreSettings& settings,
                                                           std::shared_ptr<IoPool> pool);

}  // namespace velkor::storage
