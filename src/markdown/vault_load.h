// File: markdown/vault_load.h
//
// The vault load: a parsed vault staged into a writer session as a graph.
// Notes and placeholders become nodes under one label, tags "Tag" nodes;
// links, embeds ("EMBEDS"), tag links ("TAGGED") and nested tags
// ("SUBTAG_OF") become edges. With `prune` the load first tombstones what
// the namespace's committed state holds under those names and the vault no
// longer describes, so the graph mirrors the vault.
//
//   auto vault = read_and_parse_vault(root);           // walk, sort, parse
//   auto stats = load_vault_notes(session, caches, vault->notes, options);
//   session.commit_batch();                            // the caller's part
//
// Commits: whenever `commit_every` mutations have been staged since the
// load's last commit, the session's whole batch is committed (what was
// staged before the load included). The rest stays staged for the caller.
// Each commit is final: a later failure does not undo it.
//
// Errors: kScanNodes / kScanEdges when a pruning scan fails (nothing is
// staged then); kStorage when staging or an intermediate commit fails. On
// a failure what was staged since the last commit stays in the batch.
//
// Thread safety: REQUIRES the caller to hold the session's lock for the
// whole call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "markdown/note_parser.h"
#include "markdown/vault_error.h"
#include "storage/read/snapshot.h"
#include "storage/session/writer_session.h"

namespace velkor::markdown {

struct VaultLoadOptions {
  std::string label = "Note";
  std::string edge_type = "LINKS_TO";
  uint64_t commit_every = 1000;  // 0: no commit during the load
  bool prune = false;
  bool placeholders = false;
};

struct VaultLoadStats {
  uint64_t notes_loaded = 0;
  uint64_t links_resolved = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_resolved = 0;
  uint64_t embeds_dangling = 0;
  uint64_t name_collisions = 0;
  uint64_t aliases_registered = 0;
  uint64_t notes_pruned = 0;
  uint64_t links_pruned = 0;
  uint64_t embeds_pruned = 0;
  uint64_t tags_loaded = 0;
  uint64_t tag_links = 0;
  uint64_t tags_pruned = 0;
  uint64_t tag_links_pruned = 0;
  uint64_t subtag_edges = 0;
  uint64_t subtag_edges_pruned = 0;
  uint64_t placeholders_created = 0;
  uint64_t commit_batches = 0;
  uint64_t outside_links_skipped = 0;  // the walk's, see vault_walk.h
};

inline constexpr const char* kTagLabel = "Tag";
inline constexpr const char* kEmbedEdgeType = "EMBEDS";
inline constexpr const char* kTaggedEdgeType = "TAGGED";
inline constexpr const char* kSubtagEdgeType = "SUBTAG_OF";

struct ParsedVault {
  std::vector<ParsedNote> notes;
  uint64_t outside_links_skipped = 0;
};

// Walks the vault at `root`, sorts the notes by path and parses each; the
// file texts are released as soon as all are parsed. Errors: kWalk.
VaultResult<ParsedVault> read_and_parse_vault(const std::string& root);

// `caches` are the session's; the pruning scans read through them.
VaultResult<VaultLoadStats> load_vault_notes(storage::WriterSession& session, const storage::SessionCaches& caches,
                                             const std::vector<ParsedNote>& notes, const VaultLoadOptions& options);

}  // namespace velkor::markdown
