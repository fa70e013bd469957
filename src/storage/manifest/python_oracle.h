// File: storage/manifest/python_oracle.h  (tests only)
//
// Python's json module as an independent oracle: re-serialises a document
// compactly (key order kept, non-ASCII kept, control characters escaped as
// Python does). A compact, canonical document comes back byte for byte.
// Returns nullopt when the project's Python is not available.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velkor::storage::testing {

inline std::optional<std::string> python_json_recompact(const std::string& doc) {
  const std::string python = std::string(VELKOR_SOURCE_DIR) + "/.venv/bin/python";
  if (!std::filesystem::exists(python)) return std::nullopt;
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velkor-oracle-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file, std::ios::binary) << doc;
  const std::string command = python +
                              " -c \"import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
                              "sys.stdout.write(json.dumps(d,separators=(',',':'),ensure_ascii=False))\" " +
                              file.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = ::pclose(pipe);
  std::filesystem::remove(file);
  if (status != 0) return std::nullopt;
  return out;
}

}  // namespace velkor::storage::testing
