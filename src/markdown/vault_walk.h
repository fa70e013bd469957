// File: markdown/vault_walk.h
//
// The walk of a vault: finds every note file under the root and reads it
// whole. A note is a regular file whose extension is exactly "md" or
// "markdown"; directories named "_templates" or beginning with "." are not
// entered; links to directories and files are followed while their targets
// stay inside the vault. A link whose target resolves outside the root
// (a note linked to /proc/self/environ, a folder linked to the home
// directory) is skipped unread and counted: a vault is outside input, and
// loading it must not copy arbitrary files of the machine into the graph.
//
//   auto notes = read_vault("/home/me/vault");   // sorted by path
//
// Two guards keep a walk finite and non-blocking whatever the tree holds:
// a directory (by device and inode) is entered at most once, so a link
// back to an ancestor ends the descent (a directory reached by two paths
// is walked under the first in byte order); and only regular files are read,
// so a FIFO, socket or device named like a note is skipped rather than
// opened for a read that could wait forever.
//
// Errors: the first failure ends the walk with no partial result. A
// directory that cannot be listed gives kFileSystem with the platform's
// text; a note that cannot be read or is not valid UTF-8 gives kReadNote
// with the full path, wrapping the cause; read_vault wraps either in kWalk
// with the root.
//
// Thread safety: touches only the file system and its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "markdown/vault_error.h"

namespace velkor::markdown {

struct NoteFile {
  std::string path;  // relative to the root, "/"-separated, lossy UTF-8
  std::string text;  // the whole file, valid UTF-8
};

struct VaultFiles {
  std::vector<NoteFile> notes;         // sorted by the bytes of `path`
  uint64_t outside_links_skipped = 0;  // links to files or folders outside the root
};

// Walks the vault at `root`.
VaultResult<VaultFiles> read_vault(const std::string& root);

}  // namespace velkor::markdown
