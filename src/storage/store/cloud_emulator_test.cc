// Starting and stopping the cloud emulators for the tests of this binary
// (see cloud_emulator.h).
#include "storage/store/cloud_emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace velkor::storage::testing {
namespace {

namespace fs = std::filesystem;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string read_tail(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// One emulator process; stopped by the destructor at process exit.
class Process {
 public:
  ~Process() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

  EmulatorEndpoint start(const std::string& name, std::vector<std::string> argv, int port) {
    EmulatorEndpoint out;
    if (!fs::exists(argv[0])) {
      out.failure = name + " is not installed at " + argv[0] + " (run scripts/setup)";
      return out;
    }
    std::error_code ec;
    dir_ = fs::temp_directory_path() / ("velkor-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(port));
    fs::create_directories(dir_, ec);
    fs::path log = dir_ / "emulator.log";
    // Everything the child needs is prepared before fork(): only
    // async-signal-safe calls may run between fork() and exec().
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log_text = log.string(), dir_text = dir_.string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int fd = open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0) dup2(null_fd, 0);
      if (chdir(dir_text.c_str()) != 0) _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    if (pid_ < 0) {
      out.failure = "cannot fork for " + name;
      return out;
    }
    setpgid(pid_, pid_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (accepts(port)) {
        out.url = "http://127.0.0.1:" + std::to_string(port);
        return out;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        out.failure = name + " exited before listening: " + read_tail(log);
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out.failure = name + " did not listen within 90 s: " + read_tail(log);
    return out;
  }

 private:
  pid_t pid_ = 0;
  fs::path dir_;
};

std::string source_dir() { return VELKOR_SOURCE_DIR; }

std::string tool(const char* env, const std::string& fallback) {
  const char* set = std::getenv(env);
  return set && *set ? set : source_dir() + "/" + fallback;
}

EmulatorEndpoint launch(Emulator which, Process& process) {
  int port = free_port();
  std::string p = std::to_string(port);
  switch (which) {
    case Emulator::kS3:
      return process.start("moto_server", {tool("VELKOR_MOTO_SERVER", ".venv/bin/moto_server"), "-H", "127.0.0.1", "-p", p}, port);
    case Emulator::kAzure:
      return process.start("azurite",
                           {tool("VELKOR_AZURITE", ".tools/node_modules/.bin/azurite-blob"), "--blobHost", "127.0.0.1",
                            "--blobPort", p, "--inMemoryPersistence", "--silent", "--skipApiVersionCheck"}, port);
    case Emulator::kGcs:
      return process.start("fake-gcs-server",
                           {tool("VELKOR_FAKE_GCS_SERVER", ".tools/bin/fake-gcs-server"), "-scheme", "http", "-host",
                            "127.0.0.1", "-port", p, "-backend", "memory", "-public-host", "127.0.0.1:" + p,
                            "-log-level", "error"}, port);
  }
  return {};
}

const char* endpoint_variable(Emulator which) {
  switch (which) {
    case Emulator::kS3: return "VELKOR_TEST_S3_ENDPOINT";
    case Emulator::kAzure: return "VELKOR_TEST_AZURE_ENDPOINT";
    case Emulator::kGcs: return "VELKOR_TEST_GCS_ENDPOINT";
  }
  return "";
}

}  // namespace

const EmulatorEndpoint& emulator_endpoint(Emulator which) {
  static std::mutex mutex;
  static std::map<Emulator, Process> processes;
  static std::map<Emulator, EmulatorEndpoint> endpoints;
  std::lock_guard lock(mutex);
  auto found = endpoints.find(which);
  if (found != endpoints.end()) return found->second;
  EmulatorEndpoint endpoint;
  if (const char* given = std::getenv(endpoint_variable(which)); given && *given) {
    endpoint.url = given;
  } else {
    // A port taken between probe and bind is retried once on a new port.
    endpoint = launch(which, processes[which]);
    if (!endpoint.url) {
      processes.erase(which);
      endpoint = launch(which, processes[which]);
    }
  }
  return endpoints.emplace(which, std::move(endpoint)).first->second;
}

}  // namespace velkor::storage::testing
