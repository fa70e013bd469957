/*
 * Opens and reads files only once they have proved to be regular ones. open_regular_file checks
 * the file type by name, opens it, checks the descriptor again and passes that descriptor to its
 * caller; read_regular_file builds on it, reads to the end and closes. Failures come back as text,
 * with no descriptor left open.
 */
#include "storage/store/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkor::storage {
namespace {

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

std::string non_regular_reason(unsigned mode) {
  const char* kind = nullptr;
  if (S_ISREG(mode)) return "";
  if (S_ISFIFO(mode)) kind = "a FIFO";
  else if (S_ISDIR(mode)) kind = "a directory";
  else if (S_ISCHR(mode)) kind = "a character device";
  else if (S_ISBLK(mode)) kind = "a block device";
  else if (S_ISSOCK(mode)) kind = "a socket";
  else kind = "a special file";
  return std::string("is ") + kind + ", not a regular file";
}

core::Result<int, std::string> open_regular_file(const std::string& path) {
  // The system calls take a C string and stop at the first NUL, so a path "a", NUL, "b" would open
  // "a".
  if (path.find('\0') != std::string::npos) return core::Err(std::string("the path holds a NUL byte"));
  // Looked at before opening, so no device is ever opened; checked again on
  // the descriptor, as the name may change in between. O_NONBLOCK keeps the
  // open of a FIFO that appeared meanwhile from waiting for a writer.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::Err(os_text(errno));
  if (std::string why = non_regular_reason(st.st_mode); !why.empty()) return core::Err(std::move(why));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return core::Err(os_text(errno));
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = os_text(errno);
  } else {
    why = non_regular_reason(st.st_mode);
  }
  if (why.empty()) {
    // Only the open needed O_NONBLOCK. It alone is masked out, so the descriptor's other status
    // flags stay as they are.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) why = os_text(errno);
  }
  if (!why.empty()) {
    ::close(fd);
    return core::Err(std::move(why));
  }
  return fd;
}

core::Result<std::string, std::string> read_regular_file(const std::string& path) {
  VELKOR_ASSIGN_OR_RETURN(int fd, open_regular_file(path));
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close() may change errno.
      int err = errno;
      ::close(fd);
      return core::Err(os_text(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace velkor::storage
