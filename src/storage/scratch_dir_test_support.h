// File: storage/scratch_dir_test_support.h  (tests only)
//
// ScratchDir: a fresh directory of its own under the system temp directory
// (mkdtemp), removed with everything in it when the object goes, however
// the test ends (an ASSERT returning early included). Runs at once never
// share a path.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace velkor::storage::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "velkor-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velkor::storage::testing
