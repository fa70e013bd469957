// File: storage/read/sst_cache.h
//
// SstCache: what reads of table objects go through. One bundle serves the
// writer session (switched by VELKOR_SST_CACHE, budget
// VELKOR_SST_CACHE_BUDGET_MIB) and one the client's read methods
// (cache_bytes). It holds:
//   objects()          the byte-budgeted cache of whole objects by path;
//   seek_pieces()      the checked directories and blocks of seek
//                      side-cars, which seeks read again and again,
//                      byte-budgeted alike;
//   node_reader_memo   checked Parquet footers of node tables (read by
//                      ranges, or held whole and read page by page);
//   edge_readers()     opened edge tables, byte-budgeted (least recently
//                      used first out): a reader holds its table's bytes;
//   edge_streams()     decoded edge property streams (read in place over
//                      their decompressed bytes), byte-budgeted alike;
//   written_label_memo the definition each node table was written with;
//   bloom_memo         Bloom side-cars, checked once, then probed where
//                      their blocks lie;
//   node_group_memo    the row groups of each node table and their id bounds;
//   node_page_index_memo  the page index of each node table that point
//                      lookups read page by page (an empty index: the table
//                      has none usable, lookups read row groups);
//   page_first_lookup  counts the lookups of each table held whole: its
//                      first ones read single pages, later ones decode
//                      whole row groups into node_groups(); and those of
//                      each large typed-column chunk (first_lookup): its
//                      first ones read blocks, later ones the whole chunk;
//   oversized_node_groups  row groups whose decoded form outweighs the budget;
//   typed_directory_memo  the checked directories of typed-columns side-cars
//                      (their bytes stay in objects()), parsed once;
//   unkept_scan_columns  per node table and list of asked properties, the
//                      whole read of their columns that the cache did not
//                      keep (label_projected_scan.cc: later scans with
//                      tests read their values late again);
//   side_car_short_memo  per node table, whether its typed-columns side-car
//                      may fall short of what it holds (label_arrow_scan.cc);
//   ordered_label_indexes  per label side-car path, the cached buffer of it
//                      whose ids a whole read has checked ascending;
//   mem_in_edges       inverse edge indexes of the last memtable maps read;
//   mem_seek_indexes   the equality seeks' value indexes of the last
//                      memtable maps read (mem_seek_index.h);
//   mem_node_versions  the decoded node versions of the last memtable maps
//                      scanned (mem_node_versions.h);
//   mem_node_columns   the node entries of the last large memtable maps
//                      scanned, in columns (mem_node_columns.h);
//   mem_edge_columns   the edge keys of the last (memtable map, type)
//                      pairs read, in columns (mem_edge_columns.h);
//   node_groups()      decoded row groups of node tables for point lookups
//                      and whole-label scans;
//   node_scans()       the scan columns of node tables (node_scan_columns.h);
//   edge_arrays()      the flat arrays whole-type reads of relationships keep
//                      (a table's column of one kind of number, the
//                      relationship scan's verdict on the ends), within a
//                      budget of their own as large as the one capacity and
//                      counted apart from it: a large type's column takes
//                      much of a small cache, and the reads that come
//                      between two statements over the type would push it
//                      out, so each statement parsed the type again. What
//                      they hold is what the statement that made them held
//                      at its peak, so keeping them raises no peak;
//   node_pages()       decoded single pages of node tables for point lookups;
//   group_heads()      the first rows of node table row groups, decoded as
//                      the first records of a label scan read them;
//   the four decoded caches are cut, before an insertion, to what objects()
//   and the other decoded caches leave of the one capacity, objects() first
//   giving up what it holds beyond a quarter of the capacity, and
//   seek_pieces() what it holds beyond half of it when the bundle is
//   nearly full (a block is checked and indexed: it costs about as much
//   to make again as a decoded page, so the decoded caches do not push
//   it out first); seek_pieces() takes, at each insertion, what the
//   decoded caches and the edge parts leave; objects() takes, at
//   each insertion, only what every other part leaves; the opened
//   edge tables and their streams to what the decoded caches (and each
//   other) leave, objects() then giving up room for them; so the whole
//   bundle stays within it. A reader's charge counts its
//   table's bytes even while objects() holds the same buffer;
//   three counters: hits and misses of objects() and seek_pieces()
//   lookups, and inserts (counted before each insertion); the usage
//   reported is what those two hold.
// Nothing is ever invalidated: an object path names one immutable object.
//
// Thread safety: shared by every snapshot that carries it; each part takes
// its own leaf lock, counters are atomic. stats() may run concurrently with
// any read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/schema.h"
#include "storage/read/byte_cache.h"
#include "storage/read/decoded_cache.h"
#include "storage/read/mem_edge_index.h"
#include "storage/read/mem_edge_columns.h"
#include "storage/read/mem_node_columns.h"
#include "storage/read/mem_node_versions.h"
#include "storage/read/mem_seek_index.h"
#include "storage/read/node_page_cache.h"
#include "storage/read/node_scan_columns.h"
#include "storage/read/node_scan_rows.h"
#include "storage/read/edge_property_streams.h"
#include "storage/read/reader_memo.h"
#include "storage/sst/bloom_filter.h"
#include "storage/sst/bloom_sidecar.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/sst/node_page_lookup.h"
#include "storage/sst/node_sst_reader.h"

namespace parquet {
class FileMetaData;
}

namespace velkor::storage {

struct TypedColumnsDirectory;
namespace first_scan {
struct TableBatch;
}

// One row group of a node table, every column decoded, for point lookups:
// rows are found by binary search of each batch's node_id column when that
// column is sorted (as flush writes it), by a scan otherwise.
// With `columns`, also every row decoded for whole-label scans, which a
// scan adds the first time it reads the group (the entry is then replaced
// by one that weighs both forms).
struct DecodedNodeGroup {
  RecordBatches batches;
  std::vector<bool> sorted;  // per batch
  std::shared_ptr<const DecodedNodeColumns> columns;
};

// What the client reports as cache_stats.
struct SstCacheStatsView {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;
  uint64_t usage_bytes = 0;
  friend bool operator==(const SstCacheStatsView&, const SstCacheStatsView&) = default;
};

class SstCache {
 public:
  explicit SstCache(uint64_t capacity)
      : capacity_(capacity),
        objects_(capacity),
        seek_pieces_(capacity),
        edge_readers_(capacity),
        edge_streams_(capacity),
        node_groups_(capacity),
        node_scans_(capacity),
        edge_arrays_(capacity),
        node_pages_(capacity),
        group_heads_(capacity) {}
  SstCache(const SstCache&) = delete;
  SstCache& operator=(const SstCache&) = delete;

  // Counted lookup: a hit or a miss.
  SharedBytes lookup(std::string_view path);
  // The object's bytes when held whole, not counted: what ranged reads
  // of it then take instead of asking the store.
  SharedBytes held_whole(std::string_view path);
  // Counted insertion.
  void insert(std::string_view path, SharedBytes bytes);
  // Counted lookup and insertion of a piece of a side-car kept in objects()
  // under a key of its own: it takes room as objects() gives it, without
  // the fit to what the decoded caches leave (pieces are what seeks read
  // again and again).
  SharedBytes lookup_piece(std::string_view key);
  void insert_piece(std::string_view key, SharedBytes bytes);
  // Counted lookup and insertion of a checked seek directory or block in
  // seek_pieces().
  SharedBytes lookup_seek_piece(std::string_view key);
  void insert_seek_piece(std::string_view key, SharedBytes bytes);
  // Counts `n` hits of objects() lookups made without counting (reads that
  // first look whether memory alone answers, and count only if it does).
  void count_hits(uint64_t n) { hits_.fetch_add(n, std::memory_order_relaxed); }

  uint64_t capacity() const { return capacity_; }
  ByteCache& objects() { return objects_; }
  ByteCache& seek_pieces() { return seek_pieces_; }
  DecodedCache<EdgeSstReader>& edge_readers() { return edge_readers_; }
  DecodedCache<EdgePropertyStreams>& edge_streams() { return edge_streams_; }
  // Keep an opened edge table of `path`, or its decoded property streams,
  // within the one budget; false when the budget left cannot hold it (it
  // is then not kept).
  bool insert_edge_reader(std::string_view path, std::shared_ptr<const EdgeSstReader> reader);
  bool insert_edge_streams(std::string_view path, std::shared_ptr<const EdgePropertyStreams> streams);
  DecodedCache<DecodedNodeGroup>& node_groups() { return node_groups_; }
  NodeScanCache& node_scans() { return node_scans_; }
  DecodedCache<TypedScanArray>& edge_arrays() { return edge_arrays_; }
  NodePageCache& node_pages() { return node_pages_; }
  DecodedCache<first_scan::TableBatch>& group_heads() { return group_heads_; }
  // node_groups() and node_scans() with their budgets first cut to what
  // the rest of the bundle leaves of the one budget, so that all together
  // stay within it; for the paths that are about to decode and insert.
  DecodedCache<DecodedNodeGroup>& node_groups_for_insert();
  NodeScanCache& node_scans_for_insert();
  NodePageCache& node_pages_for_insert();
  DecodedCache<first_scan::TableBatch>& group_heads_for_insert();
  SstCacheStatsView stats() const;
  // True for each of the first kPageFirstLookups calls for `path`. The
  // counts are kept for at most kPageFirstTablesCounted tables, then start
  // over (a table counted again only reads single pages a while longer).
  static constexpr uint32_t kPageFirstLookups = 16;
  static constexpr size_t kPageFirstTablesCounted = 4096;
  bool page_first_lookup(std::string_view path);
  // The same for each of the first `first` calls for `key` (a key counted
  // by one of the two only).
  bool first_lookup(std::string_view key, uint32_t first);

  ReaderMemo<parquet::FileMetaData> node_reader_memo;
  ReaderMemo<core::LabelDef> written_label_memo;
  ReaderMemo<CheckedBloomSidecar> bloom_memo;
  ReaderMemo<std::vector<NodeSstGroup>> node_group_memo;
  ReaderMemo<NodePageIndex> node_page_index_memo;
  ReaderMemo<bool> oversized_node_groups;
  ReaderMemo<TypedColumnsDirectory> typed_directory_memo;
  ReaderMemo<bool> unkept_scan_columns;
  ReaderMemo<bool> side_car_short_memo;
  ReaderMemo<std::weak_ptr<const std::string>> ordered_label_indexes;
  MemInEdgeIndexes mem_in_edges;
  MemSeekIndexes mem_seek_indexes;
  MemNodeVersionsCache mem_node_versions;
  MemNodeColumnsCache mem_node_columns;
  MemEdgeColumnsCache mem_edge_columns;

 private:
  // Keeps `value` in `cache`, cut to what the decoded caches and `other`
  // leave, then has objects() give up what the rest now holds.
  template <class T, class O>
  bool insert_edge_part(DecodedCache<T>& cache, const DecodedCache<O>& other, std::string_view path,
                        std::shared_ptr<const T> value, uint64_t weight);
  // Object bytes give up room down to a quarter of the capacity for a
  // decoded form about to be inserted: decoding costs more than fetching
  // again, and a form that finds no room is not tried again. Seek pieces
  // give up room down to half of it, and only when the bundle is nearly
  // full.
  void make_room_for_decoded();
  // What the decoded caches hold together.
  uint64_t decoded_usage() const;
  // What the whole bundle holds but the decoded cache `part`.
  enum class Part { kNodeGroups, kNodeScans, kNodePages, kGroupHeads };
  uint64_t held_besides(Part part) const;
  // What the one capacity leaves after `used` bytes (at least 1).
  uint64_t left_after(uint64_t used) const { return capacity_ > used ? capacity_ - used : 1; }

  uint64_t capacity_;
  ByteCache objects_;
  ByteCache seek_pieces_;
  DecodedCache<EdgeSstReader> edge_readers_;
  DecodedCache<EdgePropertyStreams> edge_streams_;
  DecodedCache<DecodedNodeGroup> node_groups_;
  NodeScanCache node_scans_;
  DecodedCache<TypedScanArray> edge_arrays_;  // apart from the one budget
  NodePageCache node_pages_;
  DecodedCache<first_scan::TableBatch> group_heads_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> inserts_{0};
  // Found by a path's text without building a string.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };
  std::shared_mutex page_first_mutex_;
  std::unordered_map<std::string, uint32_t, PathHash, std::equal_to<>>
      page_first_counts_;  // guarded by page_first_mutex_
};

// What an opened edge table is charged: its table's bytes and what opening
// derived from them.
uint64_t edge_reader_weight(const EdgeSstReader& reader);
// What decoded property streams are charged: their texts and slots.
uint64_t edge_streams_weight(const EdgePropertyStreams& streams);

// A fresh bundle of `capacity` bytes (0 becomes 1).
std::shared_ptr<SstCache> build_byte_cache(uint64_t capacity);

}  // namespace velkor::storage
