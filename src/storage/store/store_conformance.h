// File: storage/store/store_conformance.h
//
// The conformance suite that every ObjectStore back end runs: the same
// behaviour checks (conditional puts, entity tags, ranged and head gets,
// listings with prefix, offset and delimiter, copy, delete, multipart
// uploads, a create-if-absent race) against a fresh store per test.
//
// The suite's cases live in store_conformance_test.cc. A back end joins it
// from its own test file in the storage test binary:
//
//   #include "storage/store/store_conformance.h"
//   INSTANTIATE_TEST_SUITE_P(
//       S3, StoreConformance,
//       ::testing::Values(StoreFactory{"S3", [] { return make_s3_for_test(); },
//                                      /*reports_versions=*/true}),
//       [](const auto& info) { return info.param.name; });
//
// `make` must return a store that is empty (at least below the paths the
// suite writes: everything goes under one fresh random top segment, so a
// shared bucket works) and safe to use from several threads. A factory may
// return nullptr to skip the suite (for example when an emulator is not
// running); the cases then report GTEST_SKIP.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "storage/store/object_store.h"

namespace velkor::storage {

struct StoreFactory {
  std::string name;
  std::function<std::shared_ptr<ObjectStore>()> make;
  // Whether puts report an object version (memory and most cloud stores do;
  // a plain local directory does not).
  bool reports_versions = false;

  friend std::ostream& operator<<(std::ostream& out, const StoreFactory& f) { return out << f.name; }
};

class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override;

  // A path below this test's own root segment; `rel` uses "/" between raw
  // segments.
  ObjectPath path(std::string_view rel) const;
  // Puts `data` at `rel` (overwrite) and asserts success.
  PutResult put(std::string_view rel, std::string_view data);

  std::shared_ptr<ObjectStore> store_;
  ObjectPath root_;
};

}  // namespace velkor::storage
