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
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace velkor::storage::testing {
namespace {

namespace fs = std::filesystem;

// Binds port 0 so that the kernel picks an unused loopback port, reads the number back and closes
// the socket so the emulator can bind it. Nothing reserves the port after that, which is why
// launch() is ready to try again. Returns 0 when any of the socket calls fails.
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

// Inodes of the sockets listening on `port` (any address), as
// "socket:[inode]" link texts.
std::set<std::string> listening_sockets(int port) {
  std::set<std::string> out;
  // IPv6 sockets are listed in a table of their own, and a server listening on an IPv6 wildcard
  // address would be missed without it.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> fields;
      for (std::string field; row >> field;) fields.push_back(field);
      // Column 1 is the local address, column 3 the state, where 0A means listening, and column 9
      // the socket's inode.
      if (fields.size() < 10 || fields[3] != "0A") continue;  // not listening
      const std::string& local = fields[1];
      // The port is the hex number after the last colon: "0100007F:1F90" gives 0x1F90 = 8080.
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) == port) {
        out.insert("socket:[" + fields[9] + "]");
      }
    }
  }
  return out;
}

// True when a process of `group` (the emulator and its children) listens on
// `port`. A port found free can be taken by another process before the
// emulator binds it: another server answering there is not the emulator.
bool group_listens(pid_t group, int port) {
  // The sockets are collected once, and the walk over /proc below looks for a process of the group
  // that holds one of them. With no listener at all the walk is skipped, which keeps the polling
  // in start() cheap.
  const std::set<std::string> sockets = listening_sockets(port);
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or ")", so parsing
    // begins after the last ")". The next fields are the state, the parent and the process group.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state, parent, process_group;
    if (!(rest >> state >> parent >> process_group) || process_group != std::to_string(group)) continue;
    std::error_code fd_ec;
    // A process may end during the walk, or its descriptors may be unreadable. The error code
    // turns a failed open of the directory into an empty loop instead of an exception.
    for (const fs::directory_entry& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      // A descriptor of a socket links to "socket:[inode]", the same text that listening_sockets()
      // builds. A link that cannot be read gives an empty path, which matches nothing.
      if (sockets.contains(fs::read_symlink(fd.path(), link_ec).string())) return true;
    }
  }
  return false;
}

// Returns at most the last 2000 bytes, where the reason for an exit is likely to be, or an empty
// string when the file cannot be opened.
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
  ~Process() { stop(); }

  // Stops the emulator's process group and removes its directory.
  void stop() {
    // The guard matters because kill() with 0 would signal the test's own process group. It also
    // skips the -1 left by a failed fork().
    if (pid_ > 0) {
      // A negative pid addresses the whole group that start() created, so children of the emulator
      // get the signal too.
      kill(-pid_, SIGTERM);
      bool ended = false;
      // Allows 50 waits of 100 ms, about 5 seconds, for an orderly end. waitpid() also reaps the
      // process, so no zombie is left.
      for (int i = 0; i < 50 && !ended; ++i) {
        ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!ended) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      // Clearing pid_ here and dir_ below makes a second stop() do nothing, so launch() can call
      // it before the destructor does.
      pid_ = 0;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  struct Started : EmulatorEndpoint {
    bool exited = false;  // the emulator ended by itself: worth another port
  };

  // Starts argv[0] in its own process group and directory, then polls until that group listens on
  // `port`, the process exits, or 90 seconds pass. On a timeout the process is still running and
  // the caller has to call stop(). argv[0] must be a path, because execv() does not search PATH.
  Started start(const std::string& name, std::vector<std::string> argv, int port) {
    Started out;
    if (!fs::exists(argv[0])) {
      out.failure = name + " is not installed at " + argv[0] + " (run scripts/setup)";
      return out;
    }
    std::error_code ec;
    // The process id and the port keep the directories of parallel test runs and of repeated
    // attempts apart.
    dir_ = fs::temp_directory_path() / ("velkor-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(port));
    fs::create_directories(dir_, ec);
    fs::path log = dir_ / "emulator.log";
    // Everything the child needs is prepared before fork(): only
    // async-signal-safe calls may run between fork() and exec().
    std::vector<char*> args;
    // The pointers refer into argv, which this call owns and leaves unchanged until the child has
    // called execv().
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string log_text = log.string(), dir_text = dir_.string();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Parent and child both set the group, because either may run first. Whichever comes first,
      // the group exists before the parent polls it or signals it.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl() took effect, no death signal would ever arrive; a
      // changed parent id reveals that case.
      if (getppid() != parent) _exit(127);
      int fd = open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        // Standard output and error go to the log, which read_tail() quotes when the start fails.
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd >= 0) dup2(null_fd, 0);
      // Files that the emulator writes to its working directory land in dir_ and are removed by
      // stop().
      if (chdir(dir_text.c_str()) != 0) _exit(127);
      execv(args[0], args.data());
      // Reached only when execv() fails. _exit() skips the exit handlers and stream buffers copied
      // from the test process; the parent then sees an early exit.
      _exit(127);
    }
    if (pid_ < 0) {
      out.failure = "cannot fork for " + name;
      return out;
    }
    setpgid(pid_, pid_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (group_listens(pid_, port)) {
        out.url = "http://127.0.0.1:" + std::to_string(port);
        return out;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        out.failure = name + " exited before listening on port " + std::to_string(port) + ": " + read_tail(log);
        // The leader has been reaped, but its children may live on in the group. Resetting pid_
        // afterwards keeps stop() from signalling a pid that the system may have reused.
        kill(-pid_, SIGKILL);  // whatever it started
        pid_ = 0;
        out.exited = true;
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // `exited` stays false here, so launch() does not spend another 90 seconds on a new port.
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
  // A variable that is set but empty counts as unset.
  return set && *set ? set : fallback;
}

// Each emulator gets its own flags for the same setup: loopback only and the given port. The
// executable can be overridden through an environment variable.
Process::Started launch_on(Emulator which, Process& process, int port) {
  std::string p = std::to_string(port);
  switch (which) {
    case Emulator::kS3:
      // moto's server comes with the build's Python environment.
      return process.start(
          "moto_server",
          {tool("VELKOR_MOTO_SERVER", (fs::path(VELKOR_TEST_PYTHON).parent_path() / "moto_server").string()), "-H",
           "127.0.0.1", "-p", p},
          port);
    case Emulator::kAzure:
      return process.start("azurite",
                           {tool("VELKOR_AZURITE", source_dir() + "/.tools/node_modules/.bin/azurite-blob"),
                            "--blobHost", "127.0.0.1", "--blobPort", p, "--inMemoryPersistence", "--silent",
                            "--skipApiVersionCheck"},
                           port);
    case Emulator::kGcs:
      return process.start("fake-gcs-server",
                           {tool("VELKOR_FAKE_GCS_SERVER", source_dir() + "/.tools/bin/fake-gcs-server"), "-scheme",
                            "http", "-host", "127.0.0.1", "-port", p, "-backend", "memory", "-public-host",
                            "127.0.0.1:" + p, "-log-level", "error"},
                           port);
  }
  return {};
}

// A port taken between probe and bind makes the emulator exit: it is
// started again on another port, a few times.
EmulatorEndpoint launch(Emulator which, Process& process) {
  Process::Started started;
  for (int attempt = 0; attempt < 5; ++attempt) {
    started = launch_on(which, process, free_port());
    // Only an emulator that ended by itself is tried again. A missing executable, a failed fork or
    // a timeout would not be cured by another port.
    if (started.url || !started.exited) break;
    // Removes the directory of the failed attempt before start() overwrites dir_ with the next
    // one.
    process.stop();
  }
  if (!started.url) process.stop();
  return started;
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
  // Statics are destroyed at process exit, and the Process destructors stop the emulators then.
  // std::map never moves its elements, so the references returned from `endpoints` stay valid
  // while other emulators are added.
  static std::map<Emulator, Process> processes;
  static std::map<Emulator, EmulatorEndpoint> endpoints;
  // The lock is held during the launch, so concurrent first callers wait for one emulator instead
  // of starting several.
  std::lock_guard lock(mutex);
  auto found = endpoints.find(which);
  if (found != endpoints.end()) return found->second;
  EmulatorEndpoint endpoint;
  if (const char* given = std::getenv(endpoint_variable(which)); given && *given) {
    endpoint.url = given;
  } else {
    endpoint = launch(which, processes[which]);
  }
  // A failure is stored like a success, so later tests get the same reason at once instead of
  // repeating the attempts.
  return endpoints.emplace(which, std::move(endpoint)).first->second;
}

}  // namespace velkor::storage::testing
