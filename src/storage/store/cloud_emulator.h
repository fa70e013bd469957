// File: storage/store/cloud_emulator.h  (test support; built into the
// storage test binary only, through cloud_emulator_test.cc)
//
// The local emulators that the cloud back-end tests talk to: moto's S3
// server, Azurite's blob service and fake-gcs-server, each on a free
// loopback port. An emulator is started at most once per test process, on
// first use, and stopped (with its whole process group, its directory
// removed) when the process exits; a process that dies takes its emulators
// with it. An emulator counts as up once its own process group listens on
// the port; one that exits first (the port taken meanwhile) is started
// again on another port, a few times.
//
// When VELKOR_TEST_S3_ENDPOINT, VELKOR_TEST_AZURE_ENDPOINT or
// VELKOR_TEST_GCS_ENDPOINT is set, that running emulator is used instead.
// An emulator that cannot be started is a test failure, never a skip.
#pragma once

#include <optional>
#include <string>

namespace velkor::storage::testing {

enum class Emulator { kS3, kAzure, kGcs };

// The base URL ("http://127.0.0.1:PORT") of the running emulator, or the
// reason it could not be started.
struct EmulatorEndpoint {
  std::optional<std::string> url;
  std::string failure;
};
const EmulatorEndpoint& emulator_endpoint(Emulator which);

}  // namespace velkor::storage::testing
