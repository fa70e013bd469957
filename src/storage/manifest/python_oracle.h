// File: storage/manifest/python_oracle.h  (tests only)
//
// Python's json module as an independent oracle: re-serialises a document
// compactly (key order kept, non-ASCII kept, control characters escaped as
// Python does). A compact, canonical document comes back byte for byte.
//
// The interpreter is the one the build was configured with
// (VELKOR_TEST_PYTHON, the virtual environment's python), so the oracle
// runs wherever the tests were built. A python that is missing or fails
// (json.load rejecting the document, say) is reported in `failure`: the
// caller fails, it never skips.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velkor::storage::testing {

struct OracleAnswer {
  std::optional<std::string> text;  // Python's output, when it succeeded
  std::string failure;              // why there is none
};

inline OracleAnswer python_json_recompact(const std::string& doc) {
  namespace fs = std::filesystem;
  const std::string python = VELKOR_TEST_PYTHON;
  if (!fs::exists(python)) return {std::nullopt, "the build's python " + python + " does not exist"};
  std::string pattern = (fs::temp_directory_path() / "velkor-oracle-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {std::nullopt, "cannot make a temporary directory"};
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  const fs::path input = dir / "doc.json", errors = dir / "stderr.txt";
  std::ofstream(input, std::ios::binary) << doc;
  const std::string command = "'" + python + "'" +
                              " -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
                              "sys.stdout.write(json.dumps(d,separators=(',',':'),ensure_ascii=False))\" '" +
                              input.string() + "' 2>'" + errors.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {std::nullopt, "cannot start " + python};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) {
    std::stringstream err;
    err << std::ifstream(errors).rdbuf();
    return {std::nullopt, python + " failed (status " + std::to_string(status) + "): " + err.str()};
  }
  return {out, ""};
}

}  // namespace velkor::storage::testing
