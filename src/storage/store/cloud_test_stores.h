// File: storage/store/cloud_test_stores.h  (test support, header only)
//
// Stores of each cloud back end on its emulator (see cloud_emulator.h),
// with the bucket or container created: S3 on moto, Azure on Azurite, GCS
// on fake-gcs-server. An emulator that cannot be reached is a test failure.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storage/store/azure_store.h"
#include "storage/store/cloud_emulator.h"
#include "storage/store/gcs_store.h"
#include "storage/store/s3_store.h"

namespace velkor::storage::testing {

inline std::string emulator_name(Emulator which) {
  switch (which) {
    case Emulator::kS3: return "S3";
    case Emulator::kAzure: return "Azure";
    case Emulator::kGcs: return "GCS";
  }
  return "";
}

inline std::shared_ptr<ObjectStore> open_emulator_store(Emulator which, int list_page_size = 0) {
  const auto& endpoint = emulator_endpoint(which);
  if (!endpoint.url) {
    ADD_FAILURE() << emulator_name(which) << " emulator unavailable: " << endpoint.failure;
    return nullptr;
  }
  switch (which) {
    case Emulator::kS3: {
      S3Settings s;
      s.bucket = "velkor-emulated";
      s.endpoint = *endpoint.url;
      s.allow_http = true;
      s.list_page_size = list_page_size;
      s.credentials = AwsCredentials{"AKIDTESTING", "secret", std::nullopt};
      auto store = S3Store::open(s);
      if (!store.ok() || !(*store)->create_bucket().ok()) return nullptr;
      return *store;
    }
    case Emulator::kAzure: {
      AzureSettings s;
      s.container = "velkor-emulated";
      s.use_emulator = true;
      s.list_page_size = list_page_size;
      s.endpoint = *endpoint.url + "/" + kAzureEmulatorAccount;
      auto store = AzureStore::open(s);
      if (!store.ok() || !(*store)->create_container().ok()) return nullptr;
      return *store;
    }
    case Emulator::kGcs: {
      GcsSettings s;
      s.bucket = "velkor-emulated";
      s.endpoint = *endpoint.url;
      s.allow_http = true;
      s.list_page_size = list_page_size;
      auto store = GcsStore::open(s);
      if (!store.ok() || !(*store)->create_bucket().ok()) return nullptr;
      return *store;
    }
  }
  return nullptr;
}

}  // namespace velkor::storage::testing
