// File: storage/store/regular_file.h
//
// Opening files that user input names (bulk-load inputs, key files): only
// a regular file is opened, after following symbolic links. Anything else
// (a FIFO, a device, a socket, a directory) is refused before a byte is
// read, and the open itself never blocks: a FIFO without a writer would
// otherwise hold the caller (and every call queued behind its lock) for
// ever. A path holding a NUL byte is refused rather than cut short.
//
//   auto fd = open_regular_file(path);   // the caller owns *fd
//   if (!fd.ok()) return refuse("open parquet file " + path + ": " + fd.error());
//
// Errors are the reason as text ("is a FIFO, not a regular file",
// "No such file or directory (os error 2)", ...), for the caller to put
// into its own error.
//
// Thread safety: none needed; touches only the file system.
#pragma once

#include <string>

#include "core/result.h"

namespace velkor::storage {

// A read-only descriptor (close-on-exec, blocking reads) of the regular file
// at `path`.
core::Result<int, std::string> open_regular_file(const std::string& path);

// The whole content of the regular file at `path`.
core::Result<std::string, std::string> read_regular_file(const std::string& path);

// Why a file of this mode is not a regular file ("is a FIFO, not a regular
// file"); empty for a regular file.
std::string non_regular_reason(unsigned mode);

}  // namespace velkor::storage
