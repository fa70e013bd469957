/*
 * Reads a vault into parsed notes and, as a separate step, stages the graph they form in a writer
 * session. A load resolves all references first, then optionally tombstones committed nodes and
 * edges the notes no longer call for, then upserts everything that remains. Each staged mutation
 * counts towards the next batch commit. An error ends the load at once, but batches committed
 * before it stay committed, and a successful load leaves its last partial batch staged.
 */
#include "markdown/vault_load.h"

#include <unordered_set>

#include "markdown/link_resolution.h"
#include "markdown/vault_walk.h"

namespace velkor::markdown {
namespace {

using IdSet = std::unordered_set<core::NodeId>;
using PairSet = std::unordered_set<IdPair, IdPairHash>;

// What the namespace's committed state holds under the loader's names.
struct ScannedGraph {
  // Holds placeholders as well as real notes, since write() stores both under options_.label;
  // placeholders no longer needed are pruned through this list.
  std::vector<storage::NodeRecord> notes;
  std::vector<storage::EdgeRecord> links;
  std::vector<storage::EdgeRecord> embeds;
  std::vector<storage::NodeRecord> tags;
  std::vector<storage::EdgeRecord> tag_links;
  std::vector<storage::EdgeRecord> subtags;
};

class VaultLoader {
 public:
  // Keeps references only, so the arguments must outlive the loader; load_vault_notes builds and
  // runs it within one expression.
  VaultLoader(storage::WriterSession& session, const storage::SessionCaches& caches,
              const std::vector<ParsedNote>& notes, const VaultLoadOptions& options)
      : session_(session), caches_(caches), notes_(notes), options_(options) {}

  VaultResult<VaultLoadStats> run() {
    VaultResolution resolved = resolve_vault(notes_, options_.placeholders);
    stats_.name_collisions = resolved.name_collisions;
    stats_.aliases_registered = resolved.aliases_registered;
    stats_.links_dangling = resolved.links_dangling;
    stats_.embeds_dangling = resolved.embeds_dangling;
    // Runs before write() so that the scan sees the graph as it was before this load, not upserts
    // that a full batch has already committed.
    if (options_.prune) VELKOR_TRY(prune(resolved));
    VELKOR_TRY(write(resolved));
    return stats_;
  }

 private:
  // Reads all six lists from one snapshot, so nodes and edges belong to the same state. They are
  // complete before the first tombstone is staged: a failed scan prunes nothing, and commits made
  // while pruning cannot alter the lists being walked.
  VaultResult<ScannedGraph> scan() const {
    // Committed state only: what this client or anyone staged but did not
    // commit is never seen, and so never pruned.
    storage::Snapshot snapshot(session_.take_snapshot(), caches_);
    ScannedGraph graph;
    auto nodes = [&](const std::string& label, std::vector<storage::NodeRecord>& out) -> VaultResult<void> {
      auto scanned = snapshot.scan_label_nodes(label, std::nullopt, {});
      if (!scanned.ok()) return core::Err{VaultError::scan_nodes(label, std::move(scanned).error())};
      out = std::move(scanned).value();
      return {};
    };
    auto edges = [&](const std::string& edge_type, std::vector<storage::EdgeRecord>& out) -> VaultResult<void> {
      auto scanned = snapshot.scan_edge_type_edges(edge_type);
      if (!scanned.ok()) return core::Err{VaultError::scan_edges(edge_type, std::move(scanned).error())};
      out = std::move(scanned).value();
      return {};
    };
    VELKOR_TRY(nodes(options_.label, graph.notes));
    VELKOR_TRY(edges(options_.edge_type, graph.links));
    VELKOR_TRY(edges(kEmbedEdgeType, graph.embeds));
    VELKOR_TRY(nodes(kTagLabel, graph.tags));
    VELKOR_TRY(edges(kTaggedEdgeType, graph.tag_links));
    VELKOR_TRY(edges(kSubtagEdgeType, graph.subtags));
    return graph;
  }

  // Compares identities only, never properties: a node or edge whose id or pair is still wanted is
  // kept here and rewritten by write(). Placeholder ids count as wanted, so a node whose note is
  // gone stays if the resolution lists its id as a placeholder.
  VaultResult<void> prune(const VaultResolution& resolved) {
    IdSet keep_nodes;
    for (const auto& note : notes_) keep_nodes.insert(note.id);
    for (const auto& [id, key] : resolved.placeholder_nodes) keep_nodes.insert(id);
    IdSet keep_tags;
    for (const auto& [id, path] : resolved.tag_nodes) keep_tags.insert(id);
    PairSet keep_links(resolved.link_edges.begin(), resolved.link_edges.end());
    PairSet keep_embeds(resolved.embed_edges.begin(), resolved.embed_edges.end());
    PairSet keep_tag_links(resolved.tag_edges.begin(), resolved.tag_edges.end());
    PairSet keep_subtags(resolved.subtag_pairs.begin(), resolved.subtag_pairs.end());

    VELKOR_ASSIGN_OR_RETURN(ScannedGraph graph, scan());
    VELKOR_TRY(prune_nodes(graph.notes, keep_nodes, stats_.notes_pruned));
    VELKOR_TRY(prune_edges(options_.edge_type, graph.links, keep_links, stats_.links_pruned));
    VELKOR_TRY(prune_edges(kEmbedEdgeType, graph.embeds, keep_embeds, stats_.embeds_pruned));
    VELKOR_TRY(prune_nodes(graph.tags, keep_tags, stats_.tags_pruned));
    VELKOR_TRY(prune_edges(kTaggedEdgeType, graph.tag_links, keep_tag_links, stats_.tag_links_pruned));
    VELKOR_TRY(prune_edges(kSubtagEdgeType, graph.subtags, keep_subtags, stats_.subtag_edges_pruned));
    return {};
  }

  VaultResult<void> prune_nodes(const std::vector<storage::NodeRecord>& nodes, const IdSet& keep, uint64_t& count) {
    for (const auto& node : nodes) {
      if (keep.count(node.id)) continue;
      VELKOR_TRY(staged(session_.stage_node_tombstone(node.id)));
      ++count;
      VELKOR_TRY(maybe_commit());
    }
    return {};
  }

  VaultResult<void> prune_edges(std::string_view edge_type, const std::vector<storage::EdgeRecord>& edges,
                                const PairSet& keep, uint64_t& count) {
    for (const auto& edge : edges) {
      // The pair is ordered: keeping a to b does not keep b to a. Edges of pruned nodes get
      // tombstones of their own here, without relying on the node's tombstone to remove them.
      if (keep.count({edge.src, edge.dst})) continue;
      VELKOR_TRY(staged(session_.stage_edge_tombstone(edge_type, edge.src, edge.dst)));
      ++count;
      VELKOR_TRY(maybe_commit());
    }
    return {};
  }

  // Stages notes and placeholders before the links and embeds, and tags before the edges that use
  // them. As a commit can fall between any two mutations, this order keeps an edge from being
  // committed in an earlier batch than the nodes staged for it here.
  VaultResult<void> write(const VaultResolution& resolved) {
    for (const auto& note : notes_) {
      auto lsn = session_.stage_node_upsert(options_.label, note.id, storage::WriteInput{note.properties, 1});
      // Handled before staged(), which would report a plain storage error without the note's path.
      if (!lsn.ok()) return core::Err{VaultError::stage_note(note.path, std::move(lsn).error())};
      VELKOR_TRY(staged(std::move(lsn)));
      VELKOR_TRY(maybe_commit());
      // Counts upserts, not distinct nodes: a/x.md and b/x.md share the key "x" and hence one id,
      // yet add two.
      ++stats_.notes_loaded;
    }
    for (const auto& [id, key] : resolved.placeholder_nodes) {
      core::PropertyMap properties{{"key", key}, {"title", key}, {"placeholder", true}};
      VELKOR_TRY(upsert_node(options_.label, id, std::move(properties)));
      ++stats_.placeholders_created;
    }
    VELKOR_TRY(upsert_edges(options_.edge_type, resolved.link_edges));
    stats_.links_resolved = count_resolved(resolved.link_edges, resolved);
    VELKOR_TRY(upsert_edges(kEmbedEdgeType, resolved.embed_edges));
    stats_.embeds_resolved = count_resolved(resolved.embed_edges, resolved);
    for (const auto& [id, path] : resolved.tag_nodes) {
      VELKOR_TRY(upsert_node(kTagLabel, id, core::PropertyMap{{"name", path}}));
      ++stats_.tags_loaded;
    }
    VELKOR_TRY(upsert_edges(kTaggedEdgeType, resolved.tag_edges));
    stats_.tag_links = resolved.tag_edges.size();
    VELKOR_TRY(upsert_edges(kSubtagEdgeType, resolved.subtag_pairs));
    stats_.subtag_edges = resolved.subtag_pairs.size();
    return {};
  }

  // Counts edges whose target is not a placeholder. With edges a to b and a to p, where p is a
  // placeholder, the result is 1.
  static uint64_t count_resolved(const std::vector<IdPair>& edges, const VaultResolution& resolved) {
    uint64_t count = 0;
    for (const auto& edge : edges) count += resolved.placeholder_nodes.count(edge.second) == 0;
    return count;
  }

  VaultResult<void> upsert_node(std::string_view label, const core::NodeId& id, core::PropertyMap properties) {
    VELKOR_TRY(staged(session_.stage_node_upsert(label, id, storage::WriteInput{std::move(properties), 1})));
    return maybe_commit();
  }

  template <class Pairs>
  VaultResult<void> upsert_edges(std::string_view edge_type, const Pairs& pairs) {
    for (const auto& [src, dst] : pairs) {
      VELKOR_TRY(staged(session_.stage_edge_upsert(edge_type, src, dst, storage::WriteInput{{}, 0})));
      VELKOR_TRY(maybe_commit());
    }
    return {};
  }

  // Passes on a failure as kStorage and counts a success in pending_. Every stage call has to go
  // through here, or the batch size would be wrong; the sequence number itself is not used.
  VaultResult<void> staged(storage::StorageResult<uint64_t> lsn) {
    if (!lsn.ok()) return core::Err{VaultError(std::move(lsn).error())};
    ++pending_;
    return {};
  }

  // Called after each counted mutation, so a batch holds exactly commit_every of them. With 100
  // and 250 mutations it commits twice and leaves 50 staged; with 0 it never commits and the whole
  // load is left to the caller.
  VaultResult<void> maybe_commit() {
    if (options_.commit_every == 0 || pending_ < options_.commit_every) return {};
    auto committed = session_.commit_batch();
    if (!committed.ok()) return core::Err{VaultError(std::move(committed).error())};
    ++stats_.commit_batches;
    // Reset only after a successful commit.
    pending_ = 0;
    return {};
  }

  storage::WriterSession& session_;
  const storage::SessionCaches& caches_;
  const std::vector<ParsedNote>& notes_;
  const VaultLoadOptions& options_;
  VaultLoadStats stats_;
  uint64_t pending_ = 0;  // mutations staged since this load's last commit
};

}  // namespace

VaultResult<ParsedVault> read_and_parse_vault(const std::string& root) {
  VELKOR_ASSIGN_OR_RETURN(VaultFiles files, read_vault(root));
  ParsedVault vault;
  vault.outside_links_skipped = files.outside_links_skipped;
  vault.notes.reserve(files.notes.size());
  for (const auto& file : files.notes) {
    vault.notes.push_back(parse_note(file.path, file.text));
    // One refused note fails the whole vault, before anything is staged. The refusal is wrapped
    // like a read failure, so chain() names the root, the note and the reason, while message()
    // names only the root.
    if (const auto& refusal = vault.notes.back().refusal) {
      // Both "v" and "v/" give "v/a.md"; an empty root adds no slash, which would turn the
      // relative path into an absolute one.
      const std::string full = root.empty() || root.back() == '/' ? root + file.path : root + "/" + file.path;
      return core::Err(VaultError::walk(root, VaultError::read_note(full, VaultError::file_system(*refusal))));
    }
  }
  return vault;
}

VaultResult<VaultLoadStats> load_vault_notes(storage::WriterSession& session, const storage::SessionCaches& caches,
                                             const std::vector<ParsedNote>& notes, const VaultLoadOptions& options) {
  return VaultLoader(session, caches, notes, options).run();
}

}  // namespace velkor::markdown
