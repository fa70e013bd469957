// Linked into every test binary (see cmake/velkor.cmake): pins the
// environment before any test runs, so the machine's settings never decide
// an outcome. The switches and cloud settings the library reads are
// cleared (a test that wants one sets it itself), and loopback, where the
// emulators listen, never goes through a proxy. What the test harness
// hands over (emulator endpoints and tools, the chain test's output path,
// the profiling switch whose two settings the profile tests are run under)
// is kept.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::array<std::string_view, 9> kHarness = {
    "VELKOR_TEST_S3_ENDPOINT", "VELKOR_TEST_AZURE_ENDPOINT", "VELKOR_TEST_GCS_ENDPOINT", "VELKOR_MOTO_SERVER",
    "VELKOR_AZURITE",          "VELKOR_FAKE_GCS_SERVER",     "VELKOR_CHAIN_OUT",         "VELKOR_PROFILE_DUMP",
    "VELKOR_LONG_SWEEP"};
constexpr std::array<std::string_view, 5> kClearedPrefixes = {"VELKOR_", "AWS_", "AZURE_", "AZURITE_", "GOOGLE_"};
constexpr std::array<std::string_view, 3> kLoopback = {"127.0.0.1", "localhost", "::1"};

bool cleared(std::string_view name) {
  for (std::string_view kept : kHarness) {
    if (name == kept) return false;
  }
  if (name == "STORAGE_EMULATOR_HOST") return true;
  for (std::string_view prefix : kClearedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

void add_loopback(const char* variable) {
  const char* given = ::getenv(variable);
  std::string list = given ? given : "";
  for (std::string_view host : kLoopback) {
    if (("," + list + ",").find("," + std::string(host) + ",") != std::string::npos) continue;
    if (!list.empty()) list += ",";
    list += host;
  }
  ::setenv(variable, list.c_str(), 1);
}

// Runs while the binary starts, on its only thread.
const bool pinned = [] {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (cleared(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  add_loopback("NO_PROXY");
  add_loopback("no_proxy");
  return true;
}();

}  // namespace
